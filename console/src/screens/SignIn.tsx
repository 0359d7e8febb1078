import { useState } from "preact/hooks";
import { get, post, setToken } from "../api";
import { ErrorBox, Field, Notice, useAction, bind } from "../ui";
import type { User } from "../types";

type TokenOut = { token: string; user: User | null; mfa_required: boolean; challenge: string };

export function SignIn(props: { notice?: string; onSignedIn: (u: User) => void }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [challenge, setChallenge] = useState("");
  const [code, setCode] = useState("");
  const { busy, error, run } = useAction();

  const finish = async (out: TokenOut) => {
    setToken(out.token);
    props.onSignedIn(out.user ?? (await get<User>("/auth/me")));
  };

  const submit = (e: Event) => {
    e.preventDefault();
    run(async () => {
      const out = await post<TokenOut>("/auth/login", { email, password });
      if (out.mfa_required) {
        setChallenge(out.challenge);
        return;
      }
      await finish(out);
    });
  };

  const verify = (e: Event) => {
    e.preventDefault();
    run(async () => finish(await post<TokenOut>("/auth/2fa/verify", { challenge, code })));
  };

  return (
    <main class="signin">
      <form class="card" onSubmit={challenge ? verify : submit}>
        <img class="logo" src="/media/logo.svg" alt="" width="48" height="48" />
        <h1>Sign in to the clinic</h1>
        {props.notice && <Notice>{props.notice}</Notice>}
        {!challenge ? (
          <>
            <Field label="E-mail">
              <input
                type="email"
                autoComplete="username"
                required
                autoFocus
                {...bind(email, setEmail)}
              />
            </Field>
            <Field label="Password">
              <input
                type="password"
                autoComplete="current-password"
                required
                {...bind(password, setPassword)}
              />
            </Field>
          </>
        ) : (
          <Field label="Code from your authenticator app" hint="Or one of your recovery codes.">
            <input
              inputMode="numeric"
              autoComplete="one-time-code"
              required
              autoFocus
              {...bind(code, setCode)}
            />
          </Field>
        )}
        <ErrorBox message={error} />
        <button type="submit" class="primary" disabled={busy}>
          {busy ? "Signing in…" : "Sign in"}
        </button>
      </form>
    </main>
  );
}

// A temporary password must be replaced before anything else works.
export function ChangePassword(props: { user: User; onChanged: () => void; onSignOut: () => void }) {
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [again, setAgain] = useState("");
  const { busy, error, run, setError } = useAction();

  const submit = (e: Event) => {
    e.preventDefault();
    if (next !== again) {
      setError("The two new passwords are not the same.");
      return;
    }
    run(async () => {
      await post("/auth/password", { current_password: current, new_password: next });
      props.onChanged();
    });
  };

  return (
    <main class="signin">
      <form class="card" onSubmit={submit}>
        <h1>Set your own password</h1>
        <p>
          {props.user.name}, you signed in with a temporary password. Choose your own before using
          the console.
        </p>
        <Secret label="Temporary password" auto="current-password" value={current} set={setCurrent} />
        <Secret label="New password" auto="new-password" value={next} set={setNext} />
        <Secret label="New password again" auto="new-password" value={again} set={setAgain} />
        <ErrorBox message={error} />
        <button type="submit" class="primary" disabled={busy}>
          {busy ? "Saving…" : "Save my password"}
        </button>
        <button type="button" class="link" onClick={props.onSignOut}>
          Sign out
        </button>
      </form>
    </main>
  );
}

function Secret(props: { label: string; auto: string; value: string; set: (v: string) => void }) {
  return (
    <Field label={props.label}>
      <input type="password" autoComplete={props.auto} required {...bind(props.value, props.set)} />
    </Field>
  );
}
