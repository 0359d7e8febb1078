// The signed-in person's own security: their password and their second
// factor (enrolment with a QR code or a typed key, recovery codes shown once).
import { useEffect, useState } from "preact/hooks";
import QRCode from "qrcode";
import { get, post } from "../../api";
import { ErrorBox, Field, Loading, Notice, useAction, useLoad } from "../../ui";
import type { SecondFactorStatus, User } from "../../types";

export function Security({ user }: { user: User }) {
  const status = useLoad(() => get<SecondFactorStatus>("/auth/2fa"), []);
  // Codes live only in this screen's memory, and only until "I have saved them".
  const [codes, setCodes] = useState<string[] | null>(null);
  return (
    <div class="single security">
      <div class="pane-head">
        <h1>Security</h1>
      </div>
      <p class="hint">
        {user.name} · {user.email}
      </p>
      <section class="boxed">
        <h2>Password</h2>
        <PasswordForm user={user} />
      </section>
      <section class="boxed">
        <h2>Two-step sign-in</h2>
        {status.loading && !status.data && <Loading what="your two-step sign-in" />}
        <ErrorBox message={status.error} onRetry={status.reload} />
        {codes ? (
          <RecoveryCodes codes={codes} onDone={() => setCodes(null)} />
        ) : (
          status.data && (
            <SecondFactor
              status={status.data}
              onCodes={(c) => {
                setCodes(c);
                status.reload();
              }}
              onChanged={status.reload}
            />
          )
        )}
      </section>
    </div>
  );
}

// The password change, also the forced screen after a temporary password.
export function PasswordForm(props: { user: User; temporary?: boolean; onChanged?: () => void }) {
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [again, setAgain] = useState("");
  const [done, setDone] = useState(false);
  const { busy, error, run, setError } = useAction();

  const submit = (e: Event) => {
    e.preventDefault();
    setDone(false);
    if (next !== again) {
      setError("The two new passwords are not the same.");
      return;
    }
    run(async () => {
      await post("/auth/password", { current_password: current, new_password: next });
      setCurrent("");
      setNext("");
      setAgain("");
      setDone(true);
      props.onChanged?.();
    });
  };

  return (
    <form class="form" onSubmit={submit}>
      <Secret
        label={props.temporary ? "Temporary password" : "Current password"}
        auto="current-password"
        value={current}
        set={setCurrent}
      />
      <p class="hint">
        At least 12 characters. A few unrelated words work well; keep the clinic's name, your name and your e-mail
        out of it.
      </p>
      <Secret label="New password" auto="new-password" value={next} set={setNext} />
      <Secret label="New password again" auto="new-password" value={again} set={setAgain} />
      <ErrorBox message={error} />
      {done && <Notice>Your password is changed.</Notice>}
      <div class="actions">
        <button type="submit" class="primary" disabled={busy}>
          {busy ? "Saving…" : props.temporary ? "Save my password" : "Change password"}
        </button>
      </div>
    </form>
  );
}

function Secret(props: { label: string; auto: string; value: string; set: (v: string) => void }) {
  return (
    <Field label={props.label}>
      <input
        type="password"
        autoComplete={props.auto}
        required
        value={props.value}
        onInput={(e) => props.set((e.target as HTMLInputElement).value)}
      />
    </Field>
  );
}

type Enrolment = { secret: string; otpauth_uri: string; digits: number; period: number };

function SecondFactor(props: {
  status: SecondFactorStatus;
  onCodes: (codes: string[]) => void;
  onChanged: () => void;
}) {
  const s = props.status;
  const [enrolment, setEnrolment] = useState<Enrolment | null>(null);
  const [asking, setAsking] = useState<"" | "codes" | "disable">("");
  const { busy, error, run } = useAction();

  if (enrolment) return <Enrol enrolment={enrolment} onCancel={() => setEnrolment(null)} onCodes={props.onCodes} />;

  if (!s.enabled)
    return (
      <div>
        <p>
          Off. With two-step sign-in, signing in also needs a 6-digit code from an authenticator app on your phone
          (Google Authenticator, Microsoft Authenticator, or similar), so a stolen password alone is not enough.
        </p>
        {s.required_by_policy && <Notice>The clinic requires two-step sign-in for every account.</Notice>}
        <ErrorBox message={error} />
        <div class="actions">
          <button
            type="button"
            class="primary"
            disabled={busy}
            onClick={() => run(async () => setEnrolment(await post<Enrolment>("/auth/2fa/start")))}
          >
            Set up two-step sign-in
          </button>
        </div>
      </div>
    );

  return (
    <div>
      <p>
        <span class="tag tag-confirmed">on</span> since {s.enrolled_at ? s.enrolled_at.slice(0, 10) : "—"} ·{" "}
        {s.recovery_codes_left} recovery code{s.recovery_codes_left === 1 ? "" : "s"} left
      </p>
      {s.recovery_codes_left <= 3 && (
        <Notice>Few recovery codes are left. Make a new set and keep it somewhere safe.</Notice>
      )}
      <div class="actions wrap">
        <button type="button" onClick={() => setAsking(asking === "codes" ? "" : "codes")}>
          New recovery codes…
        </button>
        {!s.required_by_policy && (
          <button type="button" class="danger" onClick={() => setAsking(asking === "disable" ? "" : "disable")}>
            Turn off…
          </button>
        )}
      </div>
      {asking === "codes" && (
        <PasswordCheck
          action="Make new recovery codes"
          note="Every code you have now stops working."
          onConfirm={async (password) => {
            const out = await post<{ recovery_codes: string[] }>("/auth/2fa/recovery-codes", {
              current_password: password,
            });
            setAsking("");
            props.onCodes(out.recovery_codes);
          }}
        />
      )}
      {asking === "disable" && (
        <PasswordCheck
          action="Turn off two-step sign-in"
          note="Your recovery codes are deleted too. To move to a new phone, turn it off and set it up again."
          onConfirm={async (password) => {
            await post("/auth/2fa/disable", { current_password: password });
            setAsking("");
            props.onChanged();
          }}
        />
      )}
    </div>
  );
}

function PasswordCheck(props: { action: string; note: string; onConfirm: (password: string) => Promise<void> }) {
  const [password, setPassword] = useState("");
  const { busy, error, run } = useAction();
  return (
    <form
      class="inline-form"
      onSubmit={(e) => {
        e.preventDefault();
        run(() => props.onConfirm(password));
      }}
    >
      <p class="hint">{props.note}</p>
      <Field label="Your password">
        <input
          type="password"
          autoComplete="current-password"
          required
          autoFocus
          value={password}
          onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
        />
      </Field>
      <button type="submit" disabled={busy}>
        {props.action}
      </button>
      <ErrorBox message={error} />
    </form>
  );
}

// The secret in groups of four, as authenticator apps show a typed key.
export function groupedKey(secret: string) {
  return secret.replace(/(.{4})/g, "$1 ").trim();
}

function Enrol(props: { enrolment: Enrolment; onCancel: () => void; onCodes: (codes: string[]) => void }) {
  const { enrolment } = props;
  const [qr, setQr] = useState("");
  const [code, setCode] = useState("");
  const { busy, error, run, setError } = useAction();
  useEffect(() => {
    // Drawn here from the URI: the secret never leaves this page for a QR service.
    QRCode.toString(enrolment.otpauth_uri, { type: "svg", errorCorrectionLevel: "M", margin: 2 }).then(
      (svg) => setQr(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`),
      () => setError("The QR code could not be drawn. Type the key into the app instead."),
    );
  }, [enrolment.otpauth_uri]);
  return (
    <form
      class="enrol"
      onSubmit={(e) => {
        e.preventDefault();
        run(async () => {
          const out = await post<{ recovery_codes: string[] }>("/auth/2fa/confirm", { code: code.trim() });
          props.onCodes(out.recovery_codes);
        });
      }}
    >
      <ol class="steps">
        <li>Open your authenticator app and add an account.</li>
        <li>
          Scan this code with the phone's camera:
          <div class="qr">{qr ? <img src={qr} alt="QR code for your authenticator app" width="200" height="200" /> : <Loading what="the QR code" />}</div>
          Or type this key into the app (time-based, {enrolment.digits} digits, every {enrolment.period} seconds):
          <div class="key" aria-label="Key to type">
            <code>{groupedKey(enrolment.secret)}</code>
          </div>
        </li>
        <li>
          <Field label="Code the app shows now">
            <input
              inputMode="numeric"
              autoComplete="one-time-code"
              required
              autoFocus
              maxLength={8}
              value={code}
              onInput={(e) => setCode((e.target as HTMLInputElement).value)}
            />
          </Field>
        </li>
      </ol>
      <ErrorBox message={error} />
      <div class="actions">
        <button type="submit" class="primary" disabled={busy}>
          {busy ? "Checking…" : "Turn on two-step sign-in"}
        </button>
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

// Shown once: the server keeps only digests of these.
export function RecoveryCodes(props: { codes: string[]; onDone: () => void }) {
  const [copied, setCopied] = useState("");
  const text = props.codes.join("\n");
  return (
    <div class="recovery">
      <Notice>
        Two-step sign-in is on. These recovery codes are shown only now. Each signs you in once if your phone is lost:
        print them or copy them somewhere safe, away from the phone.
      </Notice>
      <ol class="codes" aria-label="Recovery codes">
        {props.codes.map((c) => (
          <li key={c}>
            <code>{c}</code>
          </li>
        ))}
      </ol>
      <div class="actions wrap no-print">
        <button type="button" onClick={() => window.print()}>
          Print
        </button>
        <button
          type="button"
          onClick={() =>
            navigator.clipboard.writeText(text).then(
              () => setCopied("Copied. Paste them somewhere safe."),
              () => setCopied("Copying was not allowed here: select the codes and copy them by hand."),
            )
          }
        >
          Copy
        </button>
        <button type="button" class="primary" onClick={props.onDone}>
          I have saved them
        </button>
      </div>
      {copied && <p class="hint" role="status">{copied}</p>}
    </div>
  );
}
