import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { get, post, setToken, token, whenSignedOut } from "./api";
import { ChangePassword, SignIn } from "./screens/SignIn";
import { Diary } from "./screens/Diary";
import { Patients } from "./screens/Patients";
import { Messages } from "./screens/Messages";
import { Money } from "./screens/Money";
import { Recalls } from "./screens/Recalls";
import { Clinic } from "./screens/Clinic";
import { SetupWizard } from "./screens/Setup";
import { Warranties } from "./screens/Clinical";
import { Security } from "./screens/Security";
import { Staff } from "./screens/Staff";
import { Lab } from "./screens/Lab";
import { Backups, DesktopBanners, Network, PairThisPc, ReadingScreen } from "./screens/Desktop";
import type { LanState, ReadingSummary, UpdateStatus } from "./screens/Desktop";
import { Books } from "./screens/Books";
import { Insights } from "./screens/Insights";
import { Loading, Notice } from "./ui";
import { Today } from "./screens/Today";
import { Requests } from "./screens/Requests";
import type { User } from "./types";
import "./console.css";

// The screen and its parameters live in the address after "#", so a reload or
// the back button lands where the user was.
export type Route = { screen: string; params: URLSearchParams };

function readRoute(): Route {
  const raw = location.hash.replace(/^#\/?/, "");
  const [screen, query] = raw.split("?");
  return { screen: screen || "today", params: new URLSearchParams(query ?? "") };
}

export function go(screen: string, params: Record<string, string> = {}) {
  const q = new URLSearchParams(params).toString();
  location.hash = `#/${screen}${q ? `?${q}` : ""}`;
}

type Screen = { id: string; label: string; key: string; ownerOnly?: boolean; desktopOnly?: boolean; mainPcOnly?: boolean };

const SCREENS: Screen[] = [
  { id: "today", label: "Today", key: "t" },
  { id: "diary", label: "Diary", key: "1" },
  { id: "patients", label: "Patients", key: "2" },
  { id: "messages", label: "Messages", key: "3" },
  { id: "money", label: "Bills & payments", key: "4" },
  { id: "recalls", label: "Recalls", key: "5" },
  { id: "clinic", label: "Clinic", key: "6" },
  { id: "warranties", label: "Warranties", key: "7" },
  { id: "staff", label: "Staff", key: "8", ownerOnly: true },
  { id: "security", label: "Security", key: "9" },
  { id: "lab", label: "Lab work", key: "0" },
  { id: "requests", label: "Requests", key: "r" },
  { id: "books", label: "Books", key: "b" },
  { id: "insights", label: "Practice", key: "p", ownerOnly: true },
  { id: "backups", label: "Backups", key: "k", ownerOnly: true, desktopOnly: true },
  { id: "network", label: "Network", key: "n", ownerOnly: true, desktopOnly: true, mainPcOnly: true },
  { id: "reading", label: "Reading", key: "e", desktopOnly: true },
];

const screensFor = (user: User, desktop: DesktopState | null) =>
  SCREENS.filter(
    (s) =>
      (!s.ownerOnly || user.role === "owner") &&
      (!s.desktopOnly || Boolean(desktop?.app.desktop)) &&
      (!s.mainPcOnly || !desktop?.lan?.remote),
  );

// What the console needs before anyone signs in (the desktop edition's setup,
// and on another PC whether it is paired yet).
type DesktopState = {
  setup_complete: boolean;
  app: { desktop: boolean };
  lan?: LanState;
  update?: UpdateStatus;
  reading?: ReadingSummary;
};

function App() {
  const [user, setUser] = useState<User | null>(null);
  const [checking, setChecking] = useState(Boolean(token()));
  const [signedOutWhy, setSignedOutWhy] = useState("");
  const [signedInNote, setSignedInNote] = useState("");
  const [route, setRoute] = useState(readRoute());
  const [desktop, setDesktop] = useState<DesktopState | null>(null);
  const [stateError, setStateError] = useState("");

  const loadDesktop = () =>
    get<DesktopState>("/desktop/state").then(setDesktop, (e: Error) => setStateError(e.message));
  useEffect(() => {
    loadDesktop();
  }, []);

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

  // Alt with a screen's digit or letter switches screens without the mouse.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!e.altKey || !user) return;
      // By the physical key too: Alt with a letter types another character on some layouts.
      const s = screensFor(user, desktop).find(
        (x) => x.key === e.key.toLowerCase() || e.code === (/\d/.test(x.key) ? "Digit" : "Key") + x.key.toUpperCase(),
      );
      if (s) {
        e.preventDefault();
        go(s.id);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [user, desktop]);

  if (stateError) return <p class="boot">{stateError}</p>;
  if (!desktop) return <Loading what="the clinic" />;
  // Another PC on the clinic network: paired once before anyone signs in.
  if (desktop.lan?.remote && !desktop.lan.paired) return <PairThisPc onApproved={loadDesktop} />;
  if (desktop.app.desktop && !desktop.setup_complete)
    return (
      <SetupWizard
        onSignedIn={(u) => {
          setDesktop({ ...desktop, setup_complete: true });
          setUser(u);
          go("clinic");
        }}
      />
    );
  if (checking) return <Loading what="your session" />;
  if (!user)
    return (
      <SignIn
        notice={signedOutWhy}
        onSignedIn={(u, note) => {
          setSignedOutWhy("");
          setSignedInNote(note ?? "");
          setUser(u);
        }}
      />
    );
  const signOut = () => {
    setSignedInNote("");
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

  const screens = screensFor(user, desktop);
  const screen = screens.some((s) => s.id === route.screen) ? route.screen : "today";
  return (
    <div class="shell">
      <header class="top">
        <a class="brand" href="#/today">
          <img src="/media/logo.svg" alt="" width="28" height="28" />
          <span>Vellumcrest Clinic</span>
        </a>
        <nav aria-label="Screens">
          {screens.map((s) => (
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
        {desktop.app.desktop && (
          <DesktopBanners
            update={desktop.update}
            reading={desktop.reading}
            onOpenReading={() => go("reading")}
            onDismiss={(id) => post("/desktop/reading/seen", { ids: [id] }).then(loadDesktop, loadDesktop)}
          />
        )}
        {signedInNote && <Notice>{signedInNote}</Notice>}
        {screen === "today" && <Today />}
        {screen === "diary" && <Diary route={route} user={user} />}
        {screen === "patients" && <Patients route={route} user={user} />}
        {screen === "messages" && <Messages route={route} />}
        {screen === "money" && <Money route={route} user={user} />}
        {screen === "recalls" && <Recalls />}
        {screen === "clinic" && <Clinic user={user} />}
        {screen === "warranties" && <Warranties />}
        {screen === "staff" && <Staff user={user} />}
        {screen === "security" && <Security user={user} />}
        {screen === "lab" && <Lab route={route} user={user} />}
        {screen === "requests" && <Requests />}
        {screen === "books" && <Books route={route} user={user} />}
        {screen === "insights" && <Insights />}
        {screen === "backups" && <Backups remote={Boolean(desktop.lan?.remote)} />}
        {screen === "network" && <Network />}
        {screen === "reading" && <ReadingScreen onSeen={loadDesktop} />}
      </main>
    </div>
  );
}

// The "Loading" line in the page is replaced, not kept beside the console.
const root = document.getElementById("app")!;
root.textContent = "";
render(<App />, root);
