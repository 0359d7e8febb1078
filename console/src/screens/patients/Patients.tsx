import { useEffect, useRef, useState } from "preact/hooks";
import { get, patch, post, qs } from "../../api";
import { ageText, longDay, when, words } from "../../format";
import { go, type Route } from "../../nav";
import {
  Empty,
  ErrorBox,
  Field,
  Loading,
  MedicalAlerts,
  Notice,
  StatusTag,
  bind,
  listArrows,
  useAction,
  useEscape,
  useLoad,
  useScrollIntoViewWhenStacked,
} from "../../ui";
import { PortalLink } from "./PatientLinks";
import type { Patient, User } from "../../types";
import { LabAndWarranties } from "./LabAndWarranties";
import { PlanAndNotes } from "../clinical/Clinical";
import { CaseFiles } from "./CaseFiles";
import { ErasurePanel } from "./Erasure";

const clinical = (u: User) => u.role === "owner" || u.role === "dentist";

export function Patients({ route, user }: { route: Route; user: User }) {
  const id = route.params.get("id") ?? "";
  const creating = route.params.get("new") === "1";
  const [q, setQ] = useState(route.params.get("q") ?? "");
  const [shownQ, setShownQ] = useState(q);

  // Search as you type, a moment after the last key.
  useEffect(() => {
    const t = setTimeout(() => setShownQ(q.trim()), 200);
    return () => clearTimeout(t);
  }, [q]);
  const list = useLoad(
    () => get<{ total: number; items: Patient[] }>(`/patients${qs({ q: shownQ, limit: 30 })}`),
    [shownQ],
  );
  const field = useRef<HTMLInputElement>(null);
  const rows = useRef<HTMLUListElement>(null);
  // A tapped result opens under the list on a tablet or phone: show it.
  useScrollIntoViewWhenStacked(".detail-pane", creating ? "new" : id);
  useEscape(Boolean(id || creating), () => {
    go("patients", shownQ ? { q: shownQ } : {});
    field.current?.focus();
  });

  return (
    <div class="split">
      <section
        class="pane list-pane"
        aria-label="Patient register"
        onKeyDown={(e) => listArrows(e, rows.current, field.current)}
      >
        <div class="pane-head">
          <h1>Patients</h1>
          <button type="button" class="primary" onClick={() => go("patients", { new: "1" })}>
            New patient
          </button>
        </div>
        <input
          ref={field}
          type="search"
          class="search"
          aria-label="Search patients"
          placeholder="Search by name or mobile number"
          autoFocus
          {...bind(q, setQ)}
        />
        {list.loading && !list.data && <Loading what="patients" />}
        <ErrorBox message={list.error} onRetry={list.reload} />
        {list.data && list.data.items.length === 0 && (
          <Empty>{shownQ ? `No patient matches “${shownQ}”.` : "No patients registered yet."}</Empty>
        )}
        {list.data && list.data.items.length > 0 && (
          <ul class="rows" ref={rows}>
            {list.data.items.map((p) => (
              <li key={p.id}>
                <a
                  href={`#/patients?id=${p.id}${shownQ ? `&q=${encodeURIComponent(shownQ)}` : ""}`}
                  data-item
                  class={p.id === id ? "row current" : "row"}
                  aria-current={p.id === id ? "true" : undefined}
                >
                  <strong>{p.name}</strong>
                  <span class="muted">
                    {p.phone}
                    {p.age_today === null ? "" : p.age_today < 2 ? ` · ${ageText(p.dob, p.age_today)}` : ` · ${p.age_today} y`}
                    {p.area ? ` · ${p.area}` : ""}
                  </span>
                </a>
              </li>
            ))}
          </ul>
        )}
        {list.data && list.data.total > list.data.items.length && (
          <p class="hint">
            Showing {list.data.items.length} of {list.data.total}. Type more to narrow it down.
          </p>
        )}
      </section>
      <section class="pane detail-pane">
        {creating && (
          <PatientForm
            key="new"
            user={user}
            onSaved={(p) => {
              list.reload();
              go("patients", { id: p.id, ...(p.duplicate_warning ? { dup: p.duplicate_warning.id } : {}) });
            }}
          />
        )}
        {!creating && id && (
          <PatientDetail key={id} id={id} user={user} duplicateOf={route.params.get("dup") ?? ""} onSaved={list.reload} />
        )}
        {!creating && !id && <Empty>Pick a patient from the list, or register a new one.</Empty>}
      </section>
    </div>
  );
}

type Condition = { key: string; label: string; group: string };

function PatientDetail(props: { id: string; user: User; duplicateOf: string; onSaved: () => void }) {
  const one = useLoad(() => get<Patient>(`/patients/${props.id}`), [props.id]);
  const [editing, setEditing] = useState(false);
  if (one.loading && !one.data) return <Loading what="the patient" />;
  if (one.error && !one.data) return <ErrorBox message={one.error} onRetry={one.reload} />;
  const p = one.data!;
  if (editing)
    return (
      <PatientForm
        user={props.user}
        patient={p}
        onCancel={() => setEditing(false)}
        onSaved={() => {
          setEditing(false);
          one.reload();
          props.onSaved();
        }}
      />
    );
  return (
    <div>
      {props.duplicateOf && (
        <Notice>
          This mobile number already belongs to another patient.{" "}
          <a href={`#/patients?id=${props.duplicateOf}`}>Open that record</a> to check it is not the
          same person.
        </Notice>
      )}
      <div class="pane-head">
        <h2>{p.name}</h2>
        <div class="actions">
          <button type="button" onClick={() => setEditing(true)}>
            Edit
          </button>
          <button type="button" onClick={() => go("diary", { patient: p.id })}>
            Book a visit
          </button>
          <button type="button" onClick={() => go("money", { patient: p.id })}>
            Bills
          </button>
          {clinical(props.user) && (
            <>
              <button type="button" class="primary" onClick={() => go("chair", { patient: p.id })}>
                Examine
              </button>
              <button type="button" onClick={() => go("chair", { patient: p.id, tab: "rx" })}>
                Prescribe
              </button>
              <button type="button" onClick={() => go("chair", { patient: p.id, tab: "consent" })}>
                Consents
              </button>
            </>
          )}
        </div>
      </div>
      {clinical(props.user) && <MedicalAlerts flags={p.medical_flags} />}
      <dl class="facts">
        <dt>Mobile</dt>
        <dd>{p.phone || "—"}</dd>
        {p.alt_phone && (
          <>
            <dt>Other number</dt>
            <dd>{p.alt_phone}</dd>
          </>
        )}
        <dt>Age</dt>
        <dd>{ageText(p.dob, p.age_today) || "—"}</dd>
        <dt>Language</dt>
        <dd>{p.lang_pref === "hi" ? "हिन्दी (Hindi)" : "English"}</dd>
        <dt>Messages</dt>
        <dd>
          {p.consent_to_contact ? "Agreed to WhatsApp messages" : "Not to be messaged"}
          {p.marketing_opt_in ? ", offers too" : ""}
        </dd>
        {(p.address || p.area) && (
          <>
            <dt>Address</dt>
            <dd>{[p.address, p.area, p.pincode].filter(Boolean).join(", ")}</dd>
          </>
        )}
        {p.recall_due_on && (
          <>
            <dt>Recall due</dt>
            <dd>{longDay(p.recall_due_on)}</dd>
          </>
        )}
        {clinical(props.user) && p.notes && (
          <>
            <dt>Clinical notes</dt>
            <dd class="pre">{p.notes}</dd>
          </>
        )}
      </dl>
      <PortalLink patientId={p.id} />
      <h3>Visits</h3>
      {(p.appointments ?? []).length === 0 ? (
        <Empty>No visits yet.</Empty>
      ) : (
        <table class="grid-table">
          <thead>
            <tr>
              <th>When</th>
              <th>Treatment</th>
              <th>Status</th>
            </tr>
          </thead>
          <tbody>
            {p.appointments!.map((a) => (
              <tr key={a.id}>
                <td>
                  <a href={`#/diary?day=${a.starts_at.slice(0, 10)}&open=${a.id}`}>{when(a.starts_at)}</a>
                </td>
                <td>{words(a.treatment_slug) || "—"}</td>
                <td>
                  <StatusTag status={a.status} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <LabAndWarranties patientId={p.id} />
      {clinical(props.user) && <PlanAndNotes patientId={p.id} user={props.user} />}
      <CaseFiles patientId={p.id} anonymised={p.active === false} />
      {props.user.role === "owner" && (
        <ErasurePanel
          patient={{ id: p.id, name: p.name, active: p.active !== false }}
          onAnonymised={() => {
            one.reload();
            props.onSaved();
          }}
          onDeleted={() => {
            props.onSaved();
            go("patients");
          }}
        />
      )}
    </div>
  );
}

type Form = Record<string, string | boolean>;

function formOf(p?: Patient): Form {
  return {
    name: p?.name ?? "",
    phone: p?.phone ?? "",
    alt_phone: p?.alt_phone ?? "",
    email: p?.email ?? "",
    dob: p?.dob ?? "",
    gender: p?.gender ?? "",
    lang_pref: p?.lang_pref ?? "en",
    address: p?.address ?? "",
    area: p?.area ?? "",
    pincode: p?.pincode ?? "",
    source: p?.source ?? "",
    referred_by: p?.referred_by ?? "",
    consent_to_contact: p?.consent_to_contact ?? true,
    marketing_opt_in: p?.marketing_opt_in ?? false,
    notes: p?.notes ?? "",
  };
}

function PatientForm(props: { user: User; patient?: Patient; onSaved: (p: Patient) => void; onCancel?: () => void }) {
  const [f, setF] = useState<Form>(formOf(props.patient));
  const [flags, setFlags] = useState<Record<string, unknown>>(props.patient?.medical_flags ?? {});
  const { busy, error, run } = useAction();
  const [dobNote, setDobNote] = useState(false);
  const seesClinical = clinical(props.user);
  const conditions = useLoad(
    () => (seesClinical ? get<{ items: Condition[] }>("/medical-conditions") : Promise.resolve({ items: [] })),
    [seesClinical],
  );
  const text = (name: string) => ({
    name,
    value: f[name] as string,
    onInput: (e: Event) => setF({ ...f, [name]: (e.target as HTMLInputElement).value }),
  });
  const tick = (name: string) => ({
    name,
    type: "checkbox",
    checked: f[name] as boolean,
    onChange: (e: Event) => setF({ ...f, [name]: (e.target as HTMLInputElement).checked }),
  });

  const submit = (e: Event) => {
    e.preventDefault();
    // The API reads a null date of birth as "no change", so one once saved
    // cannot be removed here: say so rather than appear to clear it.
    if (props.patient?.dob && !f.dob) {
      setDobNote(true);
      return;
    }
    const body: Record<string, unknown> = { ...f };
    if (!f.dob) delete body.dob;
    if (seesClinical) body.medical_flags = flags;
    else {
      delete body.notes;
    }
    run(async () => {
      const saved = props.patient
        ? await patch<Patient>(`/patients/${props.patient.id}`, body)
        : await post<Patient>("/patients", body);
      props.onSaved(saved);
    });
  };

  return (
    <form class="form" onSubmit={submit}>
      <h2>{props.patient ? `Edit ${props.patient.name}` : "Register a new patient"}</h2>
      <div class="fields">
        <Field label="Full name">
          <input required minLength={2} autoFocus {...text("name")} />
        </Field>
        <Field label="Mobile number" hint="10 digits; the WhatsApp number">
          <input required type="tel" inputMode="tel" {...text("phone")} />
        </Field>
        <Field label="Other number">
          <input type="tel" inputMode="tel" {...text("alt_phone")} />
        </Field>
        <Field label="E-mail">
          <input type="email" {...text("email")} />
        </Field>
        <Field
          label="Date of birth"
          hint={props.patient?.dob ? "Once saved it can be corrected, not removed" : undefined}
        >
          <input type="date" {...text("dob")} />
        </Field>
        <Field label="Gender">
          <select {...text("gender")} onChange={(e) => setF({ ...f, gender: (e.target as HTMLSelectElement).value })}>
            <option value="">Not said</option>
            <option value="f">Female</option>
            <option value="m">Male</option>
            <option value="other">Other</option>
          </select>
        </Field>
        <Field label="Messages in">
          <select
            {...text("lang_pref")}
            onChange={(e) => setF({ ...f, lang_pref: (e.target as HTMLSelectElement).value })}
          >
            <option value="en">English</option>
            <option value="hi">हिन्दी (Hindi)</option>
          </select>
        </Field>
        <Field label="Address" wide>
          <input {...text("address")} />
        </Field>
        <Field label="Area">
          <input {...text("area")} />
        </Field>
        <Field label="PIN code">
          <input inputMode="numeric" {...text("pincode")} />
        </Field>
        <Field label="Heard of us from">
          <input {...text("source")} />
        </Field>
        <Field label="Referred by">
          <input {...text("referred_by")} />
        </Field>
      </div>
      <label class="check">
        <input {...tick("consent_to_contact")} /> Agrees to appointment and care messages on WhatsApp
      </label>
      <label class="check">
        <input {...tick("marketing_opt_in")} /> Also wants offers and greetings
      </label>
      {seesClinical && (
        <fieldset class="clinical">
          <legend>Medical history (dentists and owner only)</legend>
          {conditions.loading && <Loading what="conditions" />}
          <ErrorBox message={conditions.error} onRetry={conditions.reload} />
          <div class="ticks">
            {(conditions.data?.items ?? []).map((c) => (
              <label class="check" key={c.key}>
                <input
                  type="checkbox"
                  checked={flags[c.key] === true}
                  onChange={(e) => {
                    const next = { ...flags };
                    if ((e.target as HTMLInputElement).checked) next[c.key] = true;
                    else delete next[c.key];
                    setFlags(next);
                  }}
                />{" "}
                {c.label}
              </label>
            ))}
          </div>
          <Field label="Clinical notes" wide>
            <textarea rows={3} {...text("notes")} />
          </Field>
        </fieldset>
      )}
      <ErrorBox
        message={
          dobNote && props.patient?.dob && !f.dob
            ? "A date of birth cannot be removed once saved. Enter the right date, or put the old one back."
            : error
        }
      />
      <div class="actions">
        <button type="submit" class="primary" disabled={busy}>
          {busy ? "Saving…" : props.patient ? "Save changes" : "Register patient"}
        </button>
        {props.onCancel && (
          <button type="button" onClick={props.onCancel}>
            Cancel
          </button>
        )}
      </div>
    </form>
  );
}
