import { useState } from "preact/hooks";
import { api, get, patch, post, qs } from "../../api";
import { longDay, when } from "../../format";
import { go } from "../../nav";
import { Empty, ErrorBox, Field, Loading, Notice, bind, useAction, useLoad } from "../../ui";
import type { User } from "../../types";
import { catalogue } from "../chair/model";

// ---- the warranty register --------------------------------------------------

type Warranty = {
  id: string;
  patient_id: string;
  patient_name: string;
  label: string;
  warranty_key: string;
  tooth_numbers: number[];
  card_id: string;
  starts_on_display: string;
  expires_on_display: string;
  state: string;
  days_left: number | null;
  reviewed: boolean;
  claim_note: string;
  void_reason: string;
};
type Register = { items: Warranty[]; counts: Record<string, number>; expiring_days: number };

const FILTERS: { id: string; label: string }[] = [
  { id: "", label: "All" },
  { id: "expiring", label: "Expiring" },
  { id: "needs_term", label: "Needs a tier" },
  { id: "active", label: "Active" },
  { id: "expired", label: "Expired" },
  { id: "claimed", label: "Claimed" },
  { id: "void", label: "Void" },
];

export function Warranties() {
  const [state, setState] = useState("");
  const [unreviewed, setUnreviewed] = useState(false);
  const register = useLoad(
    () => get<Register>(`/warranties${qs({ state, unreviewed: unreviewed || undefined })}`),
    [state, unreviewed],
  );
  const counts = register.data?.counts ?? {};
  return (
    <div class="single">
      <div class="pane-head">
        <h1>Warranties</h1>
        <label class="check">
          <input type="checkbox" checked={unreviewed} onChange={() => setUnreviewed(!unreviewed)} /> Not yet
          reviewed ({counts.unreviewed ?? 0})
        </label>
      </div>
      <p class="hint">What the clinic has promised, and until when. A completed visit raises its warranty.</p>
      <div class="chips" role="group" aria-label="Show">
        {FILTERS.map((f) => (
          <button
            key={f.id}
            type="button"
            class={f.id === state ? "chip current" : "chip"}
            aria-pressed={f.id === state}
            onClick={() => setState(f.id)}
          >
            {f.label}
            {f.id && <span class="count">{counts[f.id] ?? 0}</span>}
          </button>
        ))}
      </div>
      {register.loading && !register.data && <Loading what="warranties" />}
      <ErrorBox message={register.error} onRetry={register.reload} />
      {register.data && register.data.items.length === 0 && <Empty>No warranties here.</Empty>}
      {register.data && register.data.items.length > 0 && (
        <table class="grid-table">
          <thead>
            <tr>
              <th>Patient</th>
              <th>Warranty</th>
              <th>From</th>
              <th>Until</th>
              <th>State</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {register.data.items.map((w) => (
              <WarrantyRow key={w.id} w={w} onDone={register.reload} />
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function WarrantyRow({ w, onDone }: { w: Warranty; onDone: () => void }) {
  const [open, setOpen] = useState<"" | "claim" | "void">("");
  const [text, setText] = useState("");
  const { busy, error, run } = useAction();
  const act = (action: () => Promise<unknown>) =>
    run(action).then((x) => {
      if (x === undefined) return;
      setOpen("");
      setText("");
      onDone();
    });
  const live = w.state !== "claimed" && w.state !== "void";
  return (
    <tr class={w.state === "void" ? "struck" : ""}>
      <td>
        <a href={`#/patients?id=${w.patient_id}`}>{w.patient_name || w.patient_id}</a>
      </td>
      <td>
        {w.label}
        {w.tooth_numbers.length > 0 && <span class="muted"> · {w.tooth_numbers.join(", ")}</span>}
        {!w.reviewed && <span class="tag tag-queued">not reviewed</span>}
        {w.claim_note && <div class="muted">Claim: {w.claim_note}</div>}
        {w.void_reason && <div class="muted">Voided: {w.void_reason}</div>}
      </td>
      <td>{w.starts_on_display}</td>
      <td>{w.expires_on_display || "—"}</td>
      <td>
        <span class={`tag tag-w-${w.state}`}>{w.state.replace("_", " ")}</span>
        {w.days_left !== null && w.state === "active" && <div class="muted">{w.days_left} days left</div>}
      </td>
      <td>
        <div class="actions wrap">
          {w.state === "needs_term" &&
            [5, 10].map((years) => (
              <button
                key={years}
                type="button"
                disabled={busy}
                onClick={() => act(() => patch(`/warranties/${w.id}`, { tier_years: years }))}
              >
                {years} year tier
              </button>
            ))}
          {live && (
            <button type="button" onClick={() => setOpen(open === "claim" ? "" : "claim")}>
              Claim…
            </button>
          )}
          {w.state !== "void" && (
            <button type="button" onClick={() => setOpen(open === "void" ? "" : "void")}>
              Void…
            </button>
          )}
        </div>
        {open && (
          <div class="inline-form">
            <Field label={open === "claim" ? "What was done" : "Reason"}>
              <input autoFocus {...bind(text, setText)} />
            </Field>
            <button
              type="button"
              class="primary"
              disabled={busy}
              onClick={() =>
                act(() =>
                  open === "claim"
                    ? post(`/warranties/${w.id}/claim`, { note: text })
                    : post(`/warranties/${w.id}/void`, { reason: text }),
                )
              }
            >
              {open === "claim" ? "Record claim" : "Void warranty"}
            </button>
          </div>
        )}
        <ErrorBox message={error} />
      </td>
    </tr>
  );
}

// ---- the treatment plan and visit notes on a patient's record -------------

type PlanItem = {
  finding_id: string;
  site: string;
  teeth: number[];
  text: string;
  phase: number;
  treatment_slug: string;
  treatment: string;
  estimate: number;
  state: string;
  booked_for: string | null;
  note: string;
};
type Phase = { n: number; name: string; hint: string; items: PlanItem[]; estimate: number; done: number };
type Plan = { phases: Phase[]; total: number; done: number; remaining_estimate: number };
type Addendum = { at: string; by_name: string; text: string };
type Note = {
  id: string;
  visit_date: string;
  complaint: string;
  diagnosis: string;
  done: string;
  advice: string;
  next_step: string;
  addenda: Addendum[];
  author: string;
  created_by: string;
  editable_today: boolean;
};
type Exam = { plan: Plan; note_today: Note | null; notes: Note[] };

// Whole rupees, the clinic's rule: no paise anywhere.
const inr = (n: number) => `₹${n.toLocaleString("en-IN")}`;

const NOTE_FIELDS: { key: keyof Note; label: string }[] = [
  { key: "complaint", label: "Complaint" },
  { key: "diagnosis", label: "Diagnosis" },
  { key: "done", label: "What was done" },
  { key: "advice", label: "Advice" },
  { key: "next_step", label: "Next step" },
];

export function PlanAndNotes({ patientId, user }: { patientId: string; user: User }) {
  const exam = useLoad(() => get<Exam>(`/patients/${patientId}/exam`), [patientId]);
  const [editing, setEditing] = useState("");
  const [quoted, setQuoted] = useState<{ id: string; phase: number } | null>(null);
  const quoting = useAction();
  if (exam.loading && !exam.data) return <Loading what="the treatment plan" />;
  if (!exam.data) return <ErrorBox message={exam.error} onRetry={exam.reload} />;
  const { plan, note_today, notes } = exam.data;
  // A phase's quotation is an ordinary one, made from the items still to do:
  // one line per finding, the estimate split over its teeth.
  const quotePhase = (ph: Phase) =>
    quoting
      .run(() =>
        post<{ id: string }>("/quotations", {
          patient_id: patientId,
          items: ph.items
            .filter((i) => i.state !== "done")
            .map((i) => {
              const qty = Math.max(1, i.teeth.length);
              return {
                label: `${i.treatment} · ${i.site}`,
                treatment_slug: i.treatment_slug,
                tooth_numbers: i.teeth,
                qty,
                unit_price: Math.round(i.estimate / qty),
              };
            }),
          notes: `Phase ${ph.n}: ${ph.name}`,
        }),
      )
      .then((q) => q && setQuoted({ id: q.id, phase: ph.n }));
  return (
    <section class="plan-notes" aria-label="Treatment plan and visit notes">
      <h3>Treatment plan</h3>
      {plan.total === 0 ? (
        <Empty>No finding is marked for treatment.</Empty>
      ) : (
        <>
          <p class="hint">
            {plan.done} of {plan.total} done · still to do about {inr(plan.remaining_estimate)}
          </p>
          {quoted && (
            <Notice>
              Quotation {quoted.id} made from phase {quoted.phase}.{" "}
              <button type="button" class="link" onClick={() => go("money", { patient: patientId })}>
                Open it with the bills
              </button>
            </Notice>
          )}
          {plan.phases.map((ph) => (
            <div key={ph.n} class="phase">
              <h4>
                {ph.n}. {ph.name} <span class="muted">· {ph.hint}</span>
                <span class="phase-estimate">{inr(ph.estimate)}</span>
              </h4>
              <table class="grid-table">
                <tbody>
                  {ph.items.map((i) =>
                    editing === i.finding_id ? (
                      <PlanItemForm
                        key={i.finding_id}
                        item={i}
                        onDone={(changed) => {
                          setEditing("");
                          if (changed) exam.reload();
                        }}
                      />
                    ) : (
                      <tr key={i.finding_id} class={i.state === "done" ? "done" : ""}>
                        <td>{i.site}</td>
                        <td>
                          {i.text}
                          {i.note && <div class="muted">{i.note}</div>}
                        </td>
                        <td>{i.treatment}</td>
                        <td>{inr(i.estimate)}</td>
                        <td>
                          <span class={`tag tag-plan-${i.state}`}>{i.state.replace("_", " ")}</span>
                          {i.booked_for && <div class="muted">{when(i.booked_for)}</div>}
                        </td>
                        <td>
                          <button
                            type="button"
                            class="link"
                            onClick={() => setEditing(i.finding_id)}
                            aria-label={`Change the plan for ${i.site}: ${i.text}`}
                          >
                            Change
                          </button>
                        </td>
                      </tr>
                    ),
                  )}
                </tbody>
              </table>
              {ph.items.some((i) => i.state !== "done") && (
                <button type="button" disabled={quoting.busy} onClick={() => quotePhase(ph)}>
                  Quote phase {ph.n}
                </button>
              )}
            </div>
          ))}
          <ErrorBox message={quoting.error} />
        </>
      )}
      <h3>Today's note</h3>
      <TodayNote patientId={patientId} note={note_today} user={user} onSaved={exam.reload} />
      {notes.length > 0 && <h3>Earlier notes</h3>}
      {notes.map((n) => (
        <EarlierNote key={n.id} note={n} onAdded={exam.reload} />
      ))}
    </section>
  );
}

// One plan item's phase, treatment and note, changed in its own row.
function PlanItemForm({ item, onDone }: { item: PlanItem; onDone: (changed: boolean) => void }) {
  const vocab = useLoad(catalogue, []);
  const [phase, setPhase] = useState(String(item.phase));
  const [treatment, setTreatment] = useState(item.treatment_slug);
  const [note, setNote] = useState(item.note);
  const { busy, error, run } = useAction();
  const save = (e: Event) => {
    e.preventDefault();
    run(() => api("PUT", `/plan-items/${item.finding_id}`, { phase: Number(phase), treatment_slug: treatment, note })).then(
      (x) => x && onDone(true),
    );
  };
  return (
    <tr class="editing">
      <td>{item.site}</td>
      <td colSpan={5}>
        {vocab.loading ? (
          <Loading what="the plan's phases and treatments" />
        ) : (
          <form class="inline-form" onSubmit={save}>
            <Field label="Phase">
              <select {...bind(phase, setPhase, "change")}>
                {vocab.data?.phases.map((p) => (
                  <option key={p.n} value={String(p.n)}>
                    {p.n}. {p.name}
                  </option>
                ))}
              </select>
            </Field>
            <Field label="Treatment">
              <select {...bind(treatment, setTreatment, "change")}>
                {vocab.data?.treatments.map((t) => (
                  <option key={t.slug} value={t.slug}>
                    {t.label}
                  </option>
                ))}
              </select>
            </Field>
            <Field label="Note">
              <input maxLength={200} {...bind(note, setNote)} />
            </Field>
            <button type="submit" class="primary" disabled={busy}>
              Save
            </button>
            <button type="button" onClick={() => onDone(false)}>
              Cancel
            </button>
          </form>
        )}
        <ErrorBox message={vocab.error || error} />
      </td>
    </tr>
  );
}

function TodayNote(props: { patientId: string; note: Note | null; user: User; onSaved: () => void }) {
  const start = () =>
    Object.fromEntries(NOTE_FIELDS.map((f) => [f.key, (props.note?.[f.key] as string) ?? ""])) as Record<
      string,
      string
    >;
  const [form, setForm] = useState(start);
  const { busy, error, run } = useAction();
  const mine = !props.note || props.note.created_by === props.user.id || props.user.role === "owner";
  if (!mine && props.note) return <EarlierNote note={props.note} onAdded={props.onSaved} />;
  return (
    <form
      class="note-form"
      onSubmit={(e) => {
        e.preventDefault();
        run(() => api("PUT", `/patients/${props.patientId}/visit-note`, form)).then((x) => x && props.onSaved());
      }}
    >
      {NOTE_FIELDS.map((f) => (
        <Field key={f.key} label={f.label} wide>
          <textarea
            rows={2}
            value={form[f.key]}
            onInput={(e) => setForm({ ...form, [f.key]: (e.target as HTMLTextAreaElement).value })}
          />
        </Field>
      ))}
      <ErrorBox message={error} />
      <button type="submit" class="primary" disabled={busy}>
        Save today's note
      </button>
      {props.note && <span class="muted"> Written by {props.note.author}</span>}
    </form>
  );
}

function EarlierNote({ note, onAdded }: { note: Note; onAdded: () => void }) {
  const [text, setText] = useState("");
  const { busy, error, run } = useAction();
  return (
    <article class="note">
      <h4>
        {longDay(note.visit_date)} <span class="muted">· {note.author || "unknown"}</span>
      </h4>
      <dl class="facts">
        {NOTE_FIELDS.filter((f) => note[f.key]).map((f) => (
          <>
            <dt>{f.label}</dt>
            <dd class="pre">{note[f.key] as string}</dd>
          </>
        ))}
      </dl>
      {note.addenda.map((a, i) => (
        <p key={i} class="addendum">
          <span class="muted">
            Added {a.at.replace("T", " ").replace("Z", " UTC")} by {a.by_name}:
          </span>{" "}
          {a.text}
        </p>
      ))}
      <div class="inline-form">
        <Field label="Add to this note">
          <input {...bind(text, setText)} />
        </Field>
        <button
          type="button"
          disabled={busy}
          onClick={() =>
            run(() => post(`/visit-notes/${note.id}/addendum`, { text })).then((x) => {
              if (x === undefined) return;
              setText("");
              onAdded();
            })
          }
        >
          Add
        </button>
        <ErrorBox message={error} />
      </div>
    </article>
  );
}
