import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { get, setToken, token, whenSignedOut } from "./api";
import { ChangePassword, SignIn } from "./screens/SignIn";
import { Diary } from "./screens/Diary";
import { Patients } from "./screens/Patients";
import { Messages } from "./screens/Messages";
import { Money } from "./screens/Money";
import { Recalls } from "./screens/Recalls";
import { Books } from "./screens/Books";
import { Insights } from "./screens/Insights";
import { Loading } from "./ui";
import type { User } from "./types";
import "./console.css";

// The screen and its parameters live in the address after "#", so a reload or
// the back button lands where the user was.
export type Route = { screen: string; params: URLSearchParams };

function readRoute(): Route {
  const raw = location.hash.replace(/^#\/?/, "");
  const [screen, query] = raw.split("?");
  return { screen: screen || "diary", params: new URLSearchParams(query ?? "") };
}

export function go(screen: string, params: Record<string, string> = {}) {
  const q = new URLSearchParams(params).toString();
  location.hash = `#/${screen}${q ? `?${q}` : ""}`;
}

const SCREENS: { id: string; label: string; key: string }[] = [
  { id: "diary", label: "Diary", key: "1" },
  { id: "patients", label: "Patients", key: "2" },
  { id: "messages", label: "Messages", key: "3" },
  { id: "money", label: "Bills & payments", key: "4" },
  { id: "recalls", label: "Recalls", key: "5" },
  { id: "books", label: "Books", key: "6" },
  { id: "insights", label: "Practice", key: "7" },
];

function App() {
  const [user, setUser] = useState<User | null>(null);
  const [checking, setChecking] = useState(Boolean(token()));
  const [signedOutWhy, setSignedOutWhy] = useState("");
  const [route, setRoute] = useState(readRoute());

  useEffect(() => {
    const onHash = () => setRoute(readRoute());
    window.addEventListener("hashchange", onHash);
    whenSignedOut((why) => {
      setUser(null);
      setSignedOutWhy(why);
    });
    if (token()) {
      get<User>("/auth/me").then(
        (u) => {
          setUser(u);
          setChecking(false);
        },
        () => setChecking(false),
      );
    }
    return () => window.removeEventListener("hashchange", onHash);
  }, []);

  // Alt+1..5 switch screens without the mouse.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!e.altKey || !user) return;
      const s = SCREENS.find((x) => x.key === e.key);
      if (s) {
        e.preventDefault();
        go(s.id);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [user]);

  if (checking) return <Loading what="your session" />;
  if (!user)
    return (
      <SignIn
        notice={signedOutWhy}
        onSignedIn={(u) => {
          setSignedOutWhy("");
          setUser(u);
        }}
      />
    );
  const signOut = () => {
    setToken("");
    setUser(null);
  };
  if (user.must_change_password)
    return (
      <ChangePassword
        user={user}
        onChanged={() => setUser({ ...user, must_change_password: false })}
        onSignOut={signOut}
      />
    );

  const screen = SCREENS.some((s) => s.id === route.screen) ? route.screen : "diary";
  return (
    <div class="shell">
      <header class="top">
        <a class="brand" href="#/diary">
          <img src="/media/logo.svg" alt="" width="28" height="28" />
          <span>Vellumcrest Clinic</span>
        </a>
        <nav aria-label="Screens">
          {SCREENS.map((s) => (
            <a
              key={s.id}
              href={`#/${s.id}`}
              class={s.id === screen ? "current" : ""}
              aria-current={s.id === screen ? "page" : undefined}
              title={`Alt+${s.key}`}
            >
              {s.label}
            </a>
          ))}
        </nav>
        <div class="who">
          <span>
            {user.name} <span class="muted">· {user.role.replace("_", " ")}</span>
          </span>
          <button type="button" class="link" onClick={signOut}>
            Sign out
          </button>
        </div>
      </header>
      <main class="page">
        {screen === "diary" && <Diary route={route} user={user} />}
        {screen === "patients" && <Patients route={route} user={user} />}
        {screen === "messages" && <Messages route={route} />}
        {screen === "money" && <Money route={route} user={user} />}
        {screen === "recalls" && <Recalls />}
        {screen === "books" && <Books route={route} user={user} />}
        {screen === "insights" && <Insights />}
      </main>
    </div>
  );
}

// The "Loading" line in the page is replaced, not kept beside the console.
const root = document.getElementById("app")!;
root.textContent = "";
render(<App />, root);
