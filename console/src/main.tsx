import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { borrowSession, get, post, signOutEverywhere, whenSignedOut } from "./api";
import { ChangePassword, SignIn } from "./screens/account/SignIn";
import { Diary } from "./screens/diary/Diary";
import { Patients } from "./screens/patients/Patients";
import { Messages } from "./screens/messages/Messages";
import { Money } from "./screens/money/Money";
import { Recalls } from "./screens/recalls/Recalls";
import { Clinic } from "./screens/clinic/Clinic";
import { SetupWizard } from "./screens/clinic/Setup";
import { Warranties } from "./screens/clinical/Clinical";
import { Security } from "./screens/account/Security";
import { Staff } from "./screens/staff/Staff";
import { Lab } from "./screens/lab/Lab";
import { Books } from "./screens/books/Books";
import { Insights } from "./screens/insights/Insights";
import { Enquiries } from "./screens/outreach/Enquiries";
import { Broadcasts } from "./screens/outreach/Broadcasts";
import { Loading, Notice } from "./ui";
import { Today } from "./screens/today/Today";
import { Requests } from "./screens/requests/Requests";
import { Chair } from "./screens/chair/Chair";
import { HOME, go, readRoute, screensFor } from "./nav";
import { typingIn } from "./ui";
import { Backups, DesktopBanners, Network, PairThisPc, ReadingScreen } from "./screens/desktop/Desktop";
import type { LanState, ReadingSummary, UpdateStatus } from "./screens/desktop/Desktop";
import type { User } from "./types";
import "./console.css";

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
  const [checking, setChecking] = useState(true);
  const [signedOutWhy, setSignedOutWhy] = useState("");
  // A session that ended while the screens were open: sign-in comes over them,
  // so whatever was typed is still there afterwards.
  const [expired, setExpired] = useState("");
  const [signedInNote, setSignedInNote] = useState("");
  const [route, setRoute] = useState(readRoute());
  const [desktop, setDesktop] = useState<DesktopState | null>(null);
  const [stateError, setStateError] = useState("");

  const loadDesktop = () =>
    get<DesktopState>("/desktop/state").then(setDesktop, (e: Error) => setStateError(e.message));
  useEffect(() => {
    loadDesktop();
  }, []);
  const place = { desktop: Boolean(desktop?.app.desktop), remote: Boolean(desktop?.lan?.remote) };

  useEffect(() => {
    const onHash = () => setRoute(readRoute());
    window.addEventListener("hashchange", onHash);
    whenSignedOut((why) => {
      setSignedOutWhy(why);
      setExpired(why);
    });
    // A new tab borrows the session of one already open.
    borrowSession().then((t) => {
      if (!t) return setChecking(false);
      get<User>("/auth/me").then(
        (u) => {
          setUser(u);
          setExpired("");
          setChecking(false);
        },
        () => setChecking(false),
      );
    });
    return () => window.removeEventListener("hashchange", onHash);
  }, []);

  // Alt with a screen's digit or letter switches screens without the mouse;
  // outside a text field, "/" searches, "n" registers a patient, "b" books.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!user || expired) return;
      if (e.altKey) {
        // By the physical key too: Alt with a letter types another character on some layouts.
        const s = screensFor(user, place).find(
          (x) =>
            Boolean(x.key) &&
            (x.key === e.key.toLowerCase() || e.code === (/\d/.test(x.key) ? "Digit" : "Key") + x.key.toUpperCase()),
        );
        if (s) {
          e.preventDefault();
          go(s.id);
        }
        return;
      }
      if (e.ctrlKey || e.metaKey || e.defaultPrevented || typingIn(e.target)) return;
      const here = readRoute();
      if (e.key === "/") {
        e.preventDefault();
        const search = document.querySelector<HTMLInputElement>("main input[type=search]");
        if (search) search.focus();
        else go("patients");
      } else if (e.key === "n") {
        e.preventDefault();
        go("patients", { new: "1" });
      } else if (e.key === "b") {
        e.preventDefault();
        const patient = here.screen === "patients" ? here.params.get("id") : null;
        go("diary", patient ? { patient, book: "next" } : { book: "next" });
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [user, expired, desktop]);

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
          setExpired("");
          setSignedInNote(note ?? "");
          setUser(u);
        }}
      />
    );
  const signOut = () => {
    setSignedInNote("");
    setSignedOutWhy("");
    setExpired("");
    signOutEverywhere();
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

  // Someone else signing in over an expired session starts afresh.
  const againAs = (u: User, note?: string) => {
    setExpired("");
    setSignedOutWhy("");
    setSignedInNote(note ?? "");
    if (u.id !== user.id) {
      setUser(u);
      go(HOME);
    }
  };
  const screens = screensFor(user, place);
  const screen = screens.some((s) => s.id === route.screen) ? route.screen : HOME;
  return (
    <div class="shell" key={user.id}>
      <header class="top">
        <a class="brand" href={`#/${HOME}`}>
          <img src="/media/logo.svg" alt="" width="28" height="28" />
          <span>Vellumcrest Clinic</span>
        </a>
        <nav aria-label="Screens">
          {screens.filter((s) => !s.hidden).map((s) => (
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
        {screen === "enquiries" && <Enquiries />}
        {screen === "broadcasts" && <Broadcasts route={route} user={user} />}
        {screen === "chair" && <Chair route={route} user={user} />}
        {screen === "backups" && <Backups remote={Boolean(desktop.lan?.remote)} />}
        {screen === "network" && <Network />}
        {screen === "reading" && <ReadingScreen onSeen={loadDesktop} />}
      </main>
      {expired && (
        <div class="overlay">
          <SignIn dialog notice={`${expired} Sign in again: what you typed is kept.`} onSignedIn={againAs} />
        </div>
      )}
    </div>
  );
}

// The "Loading" line in the page is replaced, not kept beside the console.
const root = document.getElementById("app")!;
root.textContent = "";
render(<App />, root);
