import { useState } from "preact/hooks";
import { get, post, setToken } from "../../api";
import { ErrorBox, Field, Notice, useAction, bind } from "../../ui";
import { PasswordForm } from "./Security";
import type { User } from "../../types";

type TokenOut = {
  token: string;
  user: User | null;
  mfa_required: boolean;
  challenge: string;
  used_recovery_code: boolean;
  recovery_codes_left: number | null;
};

// Sign-in, and its second step when the account has two-step sign-in: the
// challenge is kept in memory only and may be retried until it expires.
// As a dialog it comes over the open screens when a session ends, so that
// nothing typed there is lost.
export function SignIn(props: { notice?: string; dialog?: boolean; onSignedIn: (u: User, notice?: string) => void }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [challenge, setChallenge] = useState("");
  const [code, setCode] = useState("");
  const { busy, error, run, setError } = useAction();

  const finish = async (out: TokenOut) => {
    setToken(out.token);
    const notice = out.used_recovery_code
      ? `You signed in with a recovery code. ${out.recovery_codes_left ?? 0} left: make a new set under Security if you are running low.`
      : undefined;
    props.onSignedIn(out.user ?? (await get<User>("/auth/me")), notice);
  };

  const submit = (e: Event) => {
    e.preventDefault();
    run(async () => {
      const out = await post<TokenOut>("/auth/login", { email, password });
      if (out.mfa_required) {
        setPassword("");
        setChallenge(out.challenge);
        return;
      }
      await finish(out);
    });
  };

  const verify = (e: Event) => {
    e.preventDefault();
    run(async () => {
      try {
        await finish(await post<TokenOut>("/auth/2fa/verify", { challenge, code }));
      } catch (err) {
        setCode("");
        throw err;
      }
    });
  };

  const startAgain = () => {
    setChallenge("");
    setCode("");
    setError("");
  };

  const form = (
      <form class="card" onSubmit={challenge ? verify : submit}>
        <img class="logo" src="/media/logo.svg" alt="" width="48" height="48" />
        <h1 id="signin-title">{challenge ? "Enter your sign-in code" : "Sign in to the clinic"}</h1>
        {props.notice && <Notice>{props.notice}</Notice>}
        {!challenge ? (
          <>
            <Field label="E-mail">
              <input type="email" autoComplete="username" required autoFocus {...bind(email, setEmail)} />
            </Field>
            <Field label="Password">
              <input type="password" autoComplete="current-password" required {...bind(password, setPassword)} />
            </Field>
          </>
        ) : (
          <>
            <p>Open the authenticator app on your phone and type the 6-digit code it shows for the clinic.</p>
            <Field label="Code from your authenticator app" hint="Lost your phone? Type one of your recovery codes instead.">
              <input
                inputMode="numeric"
                autoComplete="one-time-code"
                required
                autoFocus
                maxLength={32}
                {...bind(code, setCode)}
              />
            </Field>
          </>
        )}
        <ErrorBox message={error} />
        <button type="submit" class="primary" disabled={busy}>
          {busy ? "Signing in…" : challenge ? "Verify" : "Sign in"}
        </button>
        {challenge && (
          <button type="button" class="link" onClick={startAgain}>
            Start again
          </button>
        )}
      </form>
  );
  if (props.dialog)
    return (
      <div class="signin" role="dialog" aria-modal="true" aria-labelledby="signin-title">
        {form}
      </div>
    );
  return <main class="signin">{form}</main>;
}

// A temporary password must be replaced before anything else works.
export function ChangePassword(props: { user: User; onChanged: () => void; onSignOut: () => void }) {
  return (
    <main class="signin">
      <div class="card">
        <h1>Set your own password</h1>
        <p>
          {props.user.name}, you signed in with a temporary password. Choose your own before using the console.
        </p>
        <PasswordForm user={props.user} temporary onChanged={props.onChanged} />
        <button type="button" class="link" onClick={props.onSignOut}>
          Sign out
        </button>
      </div>
    </main>
  );
}
