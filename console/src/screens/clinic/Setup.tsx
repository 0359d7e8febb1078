// The one-time setup of a new installation: the cloud account (or not), the
// clinic's identity, its logo, the doctors and the first rate list. Shown
// before anyone can sign in, because there is no one to sign in yet.
import { useState } from "preact/hooks";
import { get, post, setToken } from "../../api";
import { ErrorBox, Field, Loading, Notice, bind, useAction, useLoad } from "../../ui";
import type { User } from "../../types";

type Account = { email?: string; name?: string };
type Backup = { id: string; created_at?: string; size?: number } | null;
type Defaults = {
  catalogue: RateRow[];
  account: Account;
  latest_backup: Backup;
};
type RateRow = { code: string; label: string; category: string; price: number; treatment_slug: string };
type Doctor = { name: string; email: string; reg: string; quals: string; phone: string };
type Login = { name: string; email: string; temp_password: string };

const STEPS = ["Cloud account", "Clinic", "Logo", "Doctors", "Rate list", "Done"];

// Sends a file as the multipart part `file`, as the logo routes expect.
export async function uploadLogo(path: string, file: File) {
  const form = new FormData();
  form.append("file", file);
  const token = sessionStorage.getItem("vc.token");
  const res = await fetch(path, {
    method: "POST",
    body: form,
    headers: token ? { Authorization: `Bearer ${token}` } : {},
  });
  if (!res.ok) {
    const body = await res.json().catch(() => null);
    throw new Error(typeof body?.detail === "string" ? body.detail : `The server answered ${res.status}.`);
  }
}

function CloudStep(props: { account: Account; onDone: (a: Account, backup: Backup) => void }) {
  const [mode, setMode] = useState<"connect" | "create">("connect");
  const [form, setForm] = useState({ name: "", email: "", password: "", phone: "", clinic_name: "" });
  const set = (k: keyof typeof form) => (v: string) => setForm({ ...form, [k]: v });
  const { busy, error, run } = useAction();
  const submit = (e: Event) => {
    e.preventDefault();
    run(async () => {
      const out =
        mode === "connect"
          ? await post<{ account: Account; latest_backup: Backup }>("/desktop/account/login", {
              email: form.email,
              password: form.password,
            })
          : await post<{ account: Account; latest_backup: Backup }>("/desktop/account/signup", form);
      props.onDone(out.account, out.latest_backup);
    });
  };
  return (
    <form class="form" onSubmit={submit}>
      <h2>Your Vellumcrest account</h2>
      <p class="hint">
        The account keeps a backup of the clinic's records off this PC. You can also set up without it and
        connect later.
      </p>
      {props.account.email && <Notice>This PC is connected as {props.account.email}.</Notice>}
      <div class="actions">
        <button type="button" class={mode === "connect" ? "primary" : ""} onClick={() => setMode("connect")}>
          I have an account
        </button>
        <button type="button" class={mode === "create" ? "primary" : ""} onClick={() => setMode("create")}>
          Create an account
        </button>
      </div>
      <div class="fields">
        {mode === "create" && (
          <Field label="Your name">
            <input {...bind(form.name, set("name"))} />
          </Field>
        )}
        <Field label="Account e-mail">
          <input type="email" name="cloud-email" {...bind(form.email, set("email"))} />
        </Field>
        <Field label="Account password">
          <input type="password" name="cloud-password" {...bind(form.password, set("password"))} />
        </Field>
        {mode === "create" && (
          <>
            <Field label="Mobile">
              <input {...bind(form.phone, set("phone"))} />
            </Field>
            <Field label="Clinic name">
              <input {...bind(form.clinic_name, set("clinic_name"))} />
            </Field>
          </>
        )}
      </div>
      <ErrorBox message={error} />
      <div class="actions">
        <button class="primary" disabled={busy}>
          {mode === "connect" ? "Connect this PC" : "Create and connect"}
        </button>
        <button type="button" class="link" onClick={() => props.onDone(props.account, null)}>
          Skip — set up without an account
        </button>
      </div>
    </form>
  );
}

function RestoreOffer(props: { backup: NonNullable<Backup>; onSkip: () => void }) {
  const { busy, error, run } = useAction();
  const [restored, setRestored] = useState(false);
  return (
    <div class="form">
      <h2>A backup of your clinic exists</h2>
      <p>
        Your account holds a backup{props.backup.created_at ? ` from ${props.backup.created_at.replace("T", " ")}` : ""}.
        Restoring it brings back the clinic's records, letterhead and rate lists on this PC.
      </p>
      <ErrorBox message={error} />
      {restored ? (
        <Notice>Restored. Reload this window to sign in.</Notice>
      ) : (
        <div class="actions">
          <button
            class="primary"
            disabled={busy}
            onClick={() =>
              run(async () => {
                await post("/desktop/restore", { backup_id: props.backup.id });
                setRestored(true);
              })
            }
          >
            Restore this backup
          </button>
          <button type="button" class="link" onClick={props.onSkip}>
            Set up a new clinic instead
          </button>
        </div>
      )}
    </div>
  );
}

const CLINIC_FIELDS: [string, string, string?][] = [
  ["name", "Clinic name"],
  ["phone", "Phone"],
  ["whatsapp", "WhatsApp number", "Leave empty to use the phone."],
  ["address_line1", "Address"],
  ["area", "Area / locality"],
  ["city", "City"],
  ["state", "State"],
  ["pincode", "PIN code"],
  ["open_time", "Opens at", "Like 10:00"],
  ["close_time", "Closes at", "Like 20:00"],
  ["chairs", "Dental chairs"],
];

export function SetupWizard(props: { onSignedIn: (u: User) => void }) {
  const defaults = useLoad(() => get<Defaults>("/desktop/setup/defaults"), []);
  const [step, setStep] = useState(0);
  const [account, setAccount] = useState<Account | null>(null);
  const [backup, setBackup] = useState<Backup>(null);
  const [clinic, setClinic] = useState<Record<string, string>>({ open_time: "10:00", close_time: "20:00", chairs: "1" });
  const [doctors, setDoctors] = useState<Doctor[]>([{ name: "", email: "", reg: "", quals: "BDS", phone: "" }]);
  const [password, setPassword] = useState("");
  const [rows, setRows] = useState<(RateRow & { keep: boolean })[] | null>(null);
  const [logins, setLogins] = useState<Login[]>([]);
  const [logoNote, setLogoNote] = useState("");
  const { busy, error, run, setError } = useAction();

  if (defaults.loading) return <Loading what="setup" />;
  if (defaults.error) return <ErrorBox message={defaults.error} onRetry={defaults.reload} />;
  const acct = account ?? defaults.data!.account ?? {};
  const table = rows ?? defaults.data!.catalogue.map((r) => ({ ...r, keep: true }));
  const ownerEmail = acct.email || doctors[0].email;

  const next = () => {
    setError("");
    setStep(step + 1);
  };
  const setDoctor = (i: number, k: keyof Doctor) => (v: string) =>
    setDoctors(doctors.map((d, j) => (j === i ? { ...d, [k]: v } : d)));

  const finish = () =>
    run(async () => {
      const body = {
        clinic: { ...clinic, chairs: Number(clinic.chairs) || 1 },
        doctors: doctors.map((d, i) => ({ ...d, email: i === 0 ? ownerEmail : d.email })),
        owner_password: password,
        ratelist: table.filter((r) => r.keep).map(({ keep: _, ...r }) => r),
      };
      const out = await post<{ logins_created: Login[] }>("/desktop/setup", body);
      setLogins(out.logins_created);
      setStep(5);
    });

  const openConsole = () =>
    run(async () => {
      const out = await post<{ token: string; user: User }>("/auth/login", { email: ownerEmail, password });
      setToken(out.token);
      props.onSignedIn(out.user ?? (await get<User>("/auth/me")));
    });

  return (
    <main class="setup">
      <div class="card">
        <header class="setup-head">
          <img src="/media/logo.svg" alt="" width="36" height="36" />
          <div>
            <h1>Set up Vellumcrest Clinic</h1>
            <ol class="steps" aria-label="Setup steps">
              {STEPS.map((s, i) => (
                <li key={s} class={i === step ? "current" : i < step ? "done" : ""} aria-current={i === step ? "step" : undefined}>
                  {s}
                </li>
              ))}
            </ol>
          </div>
        </header>

        {step === 0 &&
          (backup ? (
            <RestoreOffer backup={backup} onSkip={() => { setBackup(null); next(); }} />
          ) : (
            <CloudStep
              account={acct}
              onDone={(a, b) => {
                setAccount(a);
                if (b) setBackup(b);
                else next();
              }}
            />
          ))}

        {step === 1 && (
          <form class="form" onSubmit={(e) => { e.preventDefault(); next(); }}>
            <h2>Your clinic</h2>
            <p class="hint">This is printed on prescriptions and bills and used in messages to patients.</p>
            <div class="fields">
              {CLINIC_FIELDS.map(([k, label, hint]) => (
                <Field key={k} label={label} hint={hint}>
                  <input
                    name={k}
                    type={k === "chairs" ? "number" : "text"}
                    required={k === "name"}
                    {...bind(clinic[k] ?? "", (v) => setClinic({ ...clinic, [k]: v }))}
                  />
                </Field>
              ))}
            </div>
            <div class="actions">
              <button class="primary">Next</button>
            </div>
          </form>
        )}

        {step === 2 && (
          <div class="form">
            <h2>Logo</h2>
            <p class="hint">A PNG, JPG or WebP image under 2 MB. You can add it later too.</p>
            <input
              type="file"
              name="logo"
              accept="image/png,image/jpeg,image/webp"
              onChange={(e) => {
                const file = (e.target as HTMLInputElement).files?.[0];
                if (!file) return;
                run(async () => {
                  await uploadLogo("/desktop/setup/logo", file);
                  setLogoNote(`${file.name} saved.`);
                });
              }}
            />
            {logoNote && (
              <div class="logo-preview">
                <img src={`/desktop/logo?v=${Date.now()}`} alt="The clinic's logo" />
                <Notice>{logoNote}</Notice>
              </div>
            )}
            <ErrorBox message={error} />
            <div class="actions">
              <button class="primary" onClick={next} disabled={busy}>
                {logoNote ? "Next" : "Skip for now"}
              </button>
            </div>
          </div>
        )}

        {step === 3 && (
          <form class="form" onSubmit={(e) => { e.preventDefault(); next(); }}>
            <h2>Doctors</h2>
            <p class="hint">
              The first doctor is you, the owner. Each doctor gets a login; their registration number is printed
              on every prescription.
            </p>
            {doctors.map((d, i) => (
              <fieldset key={i} class="boxed">
                <legend>{i === 0 ? "You (owner)" : `Doctor ${i + 1}`}</legend>
                <div class="fields">
                  <Field label="Name">
                    <input name={`doctor-${i}-name`} {...bind(d.name, setDoctor(i, "name"))} />
                  </Field>
                  <Field label="Login e-mail" hint={i === 0 && acct.email ? "Your account's e-mail." : undefined}>
                    <input
                      name={`doctor-${i}-email`}
                      type="email"
                      readOnly={i === 0 && Boolean(acct.email)}
                      {...bind(i === 0 && acct.email ? acct.email : d.email, setDoctor(i, "email"))}
                    />
                  </Field>
                  <Field label="Registration no.">
                    <input name={`doctor-${i}-reg`} {...bind(d.reg, setDoctor(i, "reg"))} />
                  </Field>
                  <Field label="Qualifications">
                    <input name={`doctor-${i}-quals`} {...bind(d.quals, setDoctor(i, "quals"))} />
                  </Field>
                  <Field label="Mobile">
                    <input name={`doctor-${i}-phone`} {...bind(d.phone, setDoctor(i, "phone"))} />
                  </Field>
                </div>
                {i > 0 && (
                  <button type="button" class="link" onClick={() => setDoctors(doctors.filter((_, j) => j !== i))}>
                    Remove
                  </button>
                )}
              </fieldset>
            ))}
            <div class="actions">
              <button
                type="button"
                onClick={() => setDoctors([...doctors, { name: "", email: "", reg: "", quals: "BDS", phone: "" }])}
              >
                Add another doctor
              </button>
            </div>
            <Field label="Your password for this PC" hint="At least 8 characters. You sign in with it.">
              <input type="password" name="owner-password" autoComplete="new-password" {...bind(password, setPassword)} />
            </Field>
            <div class="actions">
              <button class="primary">Next</button>
            </div>
          </form>
        )}

        {step === 4 && (
          <div class="form">
            <h2>Rate list</h2>
            <p class="hint">Your starting prices. Untick what the clinic does not offer; you can change this any time.</p>
            <div class="rate-table">
              <table class="grid-table lines">
                <thead>
                  <tr>
                    <th>Offer</th>
                    <th>Procedure</th>
                    <th class="num">Price (₹)</th>
                  </tr>
                </thead>
                <tbody>
                  {table.map((r, i) => (
                    <tr key={r.code}>
                      <td>
                        <input
                          type="checkbox"
                          aria-label={`Offer ${r.label}`}
                          checked={r.keep}
                          onChange={(e) =>
                            setRows(table.map((x, j) => (j === i ? { ...x, keep: (e.target as HTMLInputElement).checked } : x)))
                          }
                        />
                      </td>
                      <td>
                        {r.label} <span class="muted">· {r.category}</span>
                      </td>
                      <td class="num">
                        <input
                          type="number"
                          min="0"
                          aria-label={`Price of ${r.label}`}
                          value={r.price}
                          onInput={(e) =>
                            setRows(
                              table.map((x, j) =>
                                j === i ? { ...x, price: Number((e.target as HTMLInputElement).value) } : x,
                              ),
                            )
                          }
                        />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
            <ErrorBox message={error} />
            <div class="actions">
              <button type="button" onClick={() => setStep(1)}>
                Back to the clinic
              </button>
              <button class="primary" disabled={busy} onClick={finish}>
                Finish setup
              </button>
            </div>
          </div>
        )}

        {step === 5 && (
          <div class="form">
            <h2>The clinic is set up</h2>
            {logins.length > 0 && (
              <>
                <p>
                  Give each doctor their temporary password. It is shown only now; they choose their own when they
                  first sign in.
                </p>
                <table class="grid-table">
                  <thead>
                    <tr>
                      <th>Doctor</th>
                      <th>Login</th>
                      <th>Temporary password</th>
                    </tr>
                  </thead>
                  <tbody>
                    {logins.map((l) => (
                      <tr key={l.email}>
                        <td>{l.name}</td>
                        <td>{l.email}</td>
                        <td>
                          <code>{l.temp_password}</code>
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </>
            )}
            <ErrorBox message={error} />
            <div class="actions">
              <button class="primary" disabled={busy} onClick={openConsole}>
                Open the console
              </button>
            </div>
          </div>
        )}
        {step !== 2 && step !== 4 && step !== 5 && <ErrorBox message={error} />}
      </div>
    </main>
  );
}
