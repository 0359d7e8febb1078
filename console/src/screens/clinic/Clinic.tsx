// The owner's clinic profile: identity, hours, logo and the doctors'
// letterhead details. What is saved here is used at once everywhere.
import { useState } from "preact/hooks";
import { api, get, patch } from "../../api";
import { ErrorBox, Field, Loading, Notice, bind, useAction, useLoad } from "../../ui";
import { uploadLogo } from "./Setup";
import type { User } from "../../types";

type DoctorRow = {
  id: string;
  name: string;
  quals: string;
  reg: string;
  role: string;
  council: string;
  on_letterhead: boolean;
  email: string;
  user_role: string;
};
type Profile = Record<string, unknown> & {
  name: string;
  has_logo: boolean;
  logo_version: number;
  doctors: DoctorRow[];
};

const TEXT_FIELDS: [string, string][] = [
  ["name", "Clinic name"],
  ["legal_name", "Legal name"],
  ["tagline", "Tagline"],
  ["name_hi", "Name in Hindi"],
  ["phone", "Phone"],
  ["phone_display", "Phone as shown to patients"],
  ["whatsapp", "WhatsApp number"],
  ["email", "E-mail"],
  ["address_line1", "Address line 1"],
  ["address_line2", "Address line 2"],
  ["area", "Area / locality"],
  ["city", "City"],
  ["state", "State"],
  ["pincode", "PIN code"],
  ["open_time", "Opens at"],
  ["close_time", "Closes at"],
  ["chairs", "Dental chairs"],
  ["website", "Website"],
  ["review_url", "Review link"],
  ["bill_note", "Note on bills"],
];

function DoctorEditor(props: { doctor: DoctorRow; onSaved: (d: DoctorRow[]) => void }) {
  const [d, setD] = useState(props.doctor);
  const { busy, error, run } = useAction();
  const set = (k: keyof DoctorRow) => (v: string) => setD({ ...d, [k]: v });
  return (
    <form
      class="inline-form boxed"
      onSubmit={(e) => {
        e.preventDefault();
        run(async () =>
          props.onSaved(
            await patch<DoctorRow[]>(`/desktop/doctors/${d.id}`, {
              quals: d.quals,
              reg: d.reg,
              specialisation: d.role,
              council: d.council,
              on_letterhead: d.on_letterhead,
            }),
          ),
        );
      }}
    >
      <strong class="field wide">
        {d.name} <span class="muted">· {d.user_role}</span>
      </strong>
      <Field label="Qualifications">
        <input {...bind(d.quals, set("quals"))} />
      </Field>
      <Field label="Registration no.">
        <input {...bind(d.reg, set("reg"))} />
      </Field>
      <Field label="Speciality">
        <input {...bind(d.role, set("role"))} />
      </Field>
      <Field label="Council">
        <input {...bind(d.council, set("council"))} />
      </Field>
      <label class="check">
        <input
          type="checkbox"
          checked={d.on_letterhead}
          onChange={(e) => setD({ ...d, on_letterhead: (e.target as HTMLInputElement).checked })}
        />
        On the letterhead
      </label>
      <button disabled={busy}>Save</button>
      <ErrorBox message={error} />
    </form>
  );
}

export function Clinic(props: { user: User }) {
  const loaded = useLoad(() => get<Profile>("/desktop/profile"), []);
  const [edits, setEdits] = useState<Record<string, string>>({});
  const [saved, setSaved] = useState("");
  const { busy, error, run } = useAction();
  if (loaded.loading) return <Loading what="the clinic profile" />;
  if (loaded.error) return <ErrorBox message={loaded.error} onRetry={loaded.reload} />;
  const p = loaded.data!;
  const owner = props.user.role === "owner";
  const value = (k: string) => edits[k] ?? String(p[k] ?? "");

  const save = (e: Event) => {
    e.preventDefault();
    run(async () => {
      const body: Record<string, unknown> = { ...edits };
      if ("chairs" in body) body.chairs = Number(body.chairs);
      loaded.setData(await patch<Profile>("/desktop/profile", body));
      setEdits({});
      setSaved("Saved. Messages and documents use the new details from now on.");
    });
  };

  return (
    <div class="single">
      <div class="pane">
        <div class="pane-head">
          <h1>Clinic profile</h1>
          {!owner && <span class="muted">Only the owner can change these.</span>}
        </div>
        <form class="form" onSubmit={save}>
          <fieldset disabled={!owner} class="plain-fieldset">
            <div class="fields">
              {TEXT_FIELDS.map(([k, label]) => (
                <Field key={k} label={label}>
                  <input name={k} {...bind(value(k), (v) => setEdits({ ...edits, [k]: v }))} />
                </Field>
              ))}
            </div>
          </fieldset>
          <ErrorBox message={error} />
          {saved && <Notice>{saved}</Notice>}
          {owner && (
            <div class="actions">
              <button class="primary" disabled={busy || Object.keys(edits).length === 0}>
                Save profile
              </button>
            </div>
          )}
        </form>

        <h3>Logo</h3>
        <div class="logo-preview">
          {p.has_logo ? (
            <img src={`/desktop/logo?v=${p.logo_version}`} alt="The clinic's logo" />
          ) : (
            <span class="muted">No logo yet.</span>
          )}
          {owner && (
            <div class="actions">
              <input
                type="file"
                accept="image/png,image/jpeg,image/webp"
                aria-label="Choose a new logo"
                onChange={(e) => {
                  const file = (e.target as HTMLInputElement).files?.[0];
                  if (file) run(async () => { await uploadLogo("/desktop/logo", file); loaded.reload(); });
                }}
              />
              {p.has_logo && (
                <button
                  type="button"
                  class="danger"
                  onClick={() => run(async () => { await api("DELETE", "/desktop/logo"); loaded.reload(); })}
                >
                  Remove logo
                </button>
              )}
            </div>
          )}
        </div>

        <h3>Doctors</h3>
        {p.doctors.map((d) =>
          owner ? (
            <DoctorEditor
              key={`${d.id}-${d.reg}-${d.quals}`}
              doctor={d}
              onSaved={(doctors) => loaded.setData({ ...p, doctors })}
            />
          ) : (
            <p key={d.id}>
              {d.name} <span class="muted">· {d.quals} · Reg. {d.reg}</span>
            </p>
          ),
        )}
      </div>
    </div>
  );
}
