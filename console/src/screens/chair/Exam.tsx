// The examination at the chair: the chart, findings by tooth and surface or
// by site, procedure forms, habits, the consultant message and the clinic's
// examination settings. The plan and notes below are the patient record's own.
import { useState } from "preact/hooks";
import { api, patch, post } from "../../api";
import { longDay } from "../../format";
import { Empty, ErrorBox, Field, Notice, bind, useAction } from "../../ui";
import type { Patient, User } from "../../types";
import { PlanAndNotes } from "../clinical/Clinical";
import { type Catalogue, type Exam, type Finding, type Procedure, type Settings } from "./model";
import { ProcedureForm } from "./ProcedureForm";
import { SURFACES, SURFACE_NAMES, ToothChart, marksOf } from "./ToothChart";

const KINDS = [
  { id: "tooth", label: "Tooth" },
  { id: "soft", label: "Soft tissue" },
  { id: "occ", label: "Occlusion" },
  { id: "gen", label: "General" },
];

export function Examination(props: {
  patient: Patient;
  exam: Exam;
  catalogue: Catalogue;
  user: User;
  visitId: string;
  onChanged: () => void;
}) {
  const { exam, catalogue: cat } = props;
  const [child, setChild] = useState(props.patient.age_today !== null && props.patient.age_today < 12);
  const [selected, setSelected] = useState<number[]>([]);
  const [form, setForm] = useState("");
  const [planKey, setPlanKey] = useState(0);
  const toggle = (t: number) => setSelected((s) => (s.includes(t) ? s.filter((x) => x !== t) : [...s, t]));
  const changed = () => {
    props.onChanged();
    setPlanKey((k) => k + 1);
  };
  const offered = new Map(exam.forms.map((f) => [f.key, f.reason]));
  return (
    <div class="exam">
      {exam.visit ? (
        <p class="hint">
          Visit: {longDay(exam.visit.starts_at.slice(0, 10))} {exam.visit.starts_at.slice(11, 16)} ·{" "}
          {exam.visit.treatment_slug.replace(/-/g, " ") || "no treatment booked"} · {exam.visit.status.replace("_", " ")}
        </p>
      ) : (
        <Notice>No visit today: what is recorded now is not tied to a visit.</Notice>
      )}
      <div class="exam-top">
        <section aria-label="Tooth chart">
          <ToothChart
            permanent={cat.permanent}
            primary={cat.primary}
            child={child}
            onChild={setChild}
            marks={marksOf(exam)}
            selected={selected}
            onToggle={toggle}
          />
        </section>
        <section aria-label="New finding" class="finding-entry">
          <FindingForm
            catalogue={cat}
            patientId={props.patient.id}
            visitId={props.visitId}
            selected={selected}
            onSelected={setSelected}
            onSaved={() => {
              setSelected([]);
              changed();
            }}
          />
        </section>
      </div>

      <h3>Today's findings</h3>
      {exam.findings_today.length === 0 ? (
        <Empty>Nothing recorded today yet.</Empty>
      ) : (
        <FindingTable findings={exam.findings_today} onChanged={changed} />
      )}
      {exam.findings_carried.length > 0 && (
        <>
          <h3>Carried from earlier visits</h3>
          <FindingTable findings={exam.findings_carried} onChanged={changed} />
        </>
      )}

      <h3>Procedures</h3>
      <div class="chips" role="group" aria-label="Procedure forms">
        {[...cat.form_order, "surg_complication"].map((k) => (
          <button
            key={k}
            type="button"
            class={`chip${form === k ? " current" : ""}${offered.has(k) ? " offered" : ""}`}
            aria-pressed={form === k}
            title={offered.get(k)}
            onClick={() => setForm(form === k ? "" : k)}
          >
            {k === "surg_complication" ? "Complication" : cat.forms[k].name}
            {offered.has(k) && <span class="count">suggested</span>}
          </button>
        ))}
      </div>
      {exam.forms.length > 0 && !form && (
        <ul class="plain hint">
          {exam.forms.map((f) => (
            <li key={f.key}>
              {cat.forms[f.key]?.name}: {f.reason}
            </li>
          ))}
        </ul>
      )}
      {form && (
        <ProcedureForm
          key={form}
          formKey={form}
          catalogue={cat}
          settings={exam.settings}
          patientId={props.patient.id}
          visitId={props.visitId}
          selected={selected}
          reason={offered.get(form)}
          onRecorded={changed}
          onCancel={() => setForm("")}
        />
      )}
      {exam.procedures.length > 0 && <ProcedureTable items={exam.procedures} onChanged={changed} />}

      <div class="exam-bottom">
        <Habits catalogue={cat} exam={exam} patientId={props.patient.id} onSaved={changed} />
        <ConsultMessage catalogue={cat} exam={exam} patientId={props.patient.id} />
      </div>
      <ExamSettings catalogue={cat} settings={exam.settings} user={props.user} onSaved={changed} />
      <PlanAndNotes key={planKey} patientId={props.patient.id} user={props.user} />
    </div>
  );
}

function FindingForm(props: {
  catalogue: Catalogue;
  patientId: string;
  visitId: string;
  selected: number[];
  onSelected: (t: number[]) => void;
  onSaved: () => void;
}) {
  const cat = props.catalogue;
  const [kind, setKind] = useState("tooth");
  const [surfaces, setSurfaces] = useState<string[]>([]);
  const [condition, setCondition] = useState("");
  const [site, setSite] = useState("");
  const [duration, setDuration] = useState("");
  const [text, setText] = useState("");
  const [plan, setPlan] = useState("");
  const [typedTeeth, setTypedTeeth] = useState("");
  const { busy, error, run } = useAction();
  const conditions =
    kind === "tooth"
      ? cat.tooth_conditions
      : kind === "soft"
        ? cat.lesions
        : kind === "occ"
          ? [...cat.molar_classes, ...cat.crowding.filter((c) => c !== "None").map((c) => `${c} crowding`), ...cat.occlusion_extras]
          : cat.general;
  const teeth = props.selected.length ? props.selected.join(", ") : typedTeeth;
  const submit = (e: Event) => {
    e.preventDefault();
    const detail: Record<string, unknown> = {};
    if (kind === "tooth" && surfaces.length) detail.surfaces = surfaces;
    if (kind === "soft" && duration) detail.duration = duration;
    run(() =>
      post<Finding>("/findings", {
        patient_id: props.patientId,
        appointment_id: props.visitId,
        kind,
        teeth: kind === "tooth" ? teeth : [],
        site: kind === "tooth" ? "" : site,
        condition,
        text,
        detail,
        plan,
      }),
    ).then((f) => {
      if (!f) return;
      setSurfaces([]);
      setCondition("");
      setText("");
      setPlan("");
      setTypedTeeth("");
      setDuration("");
      props.onSaved();
    });
  };
  return (
    <form class="form finding-form" onSubmit={submit}>
      <h3>Record a finding</h3>
      <div class="tabs" role="tablist" aria-label="Finding kind">
        {KINDS.map((k) => (
          <button
            key={k.id}
            type="button"
            role="tab"
            aria-selected={kind === k.id}
            onClick={() => {
              setKind(k.id);
              setCondition("");
              setSite("");
            }}
          >
            {k.label}
          </button>
        ))}
      </div>
      {kind === "tooth" && (
        <>
          <Field label="Teeth" hint="Tap them on the chart, or type FDI numbers">
            <input
              value={teeth}
              onInput={(e) => {
                props.onSelected([]);
                setTypedTeeth((e.target as HTMLInputElement).value);
              }}
            />
          </Field>
          <fieldset class="choice">
            <legend>Surfaces</legend>
            <div class="chips">
              {SURFACES.map((s) => (
                <button
                  key={s}
                  type="button"
                  class={surfaces.includes(s) ? "chip current" : "chip"}
                  aria-pressed={surfaces.includes(s)}
                  title={SURFACE_NAMES[s]}
                  aria-label={`${s} (${SURFACE_NAMES[s]})`}
                  onClick={() => setSurfaces(surfaces.includes(s) ? surfaces.filter((x) => x !== s) : [...surfaces, s])}
                >
                  {s}
                </button>
              ))}
            </div>
          </fieldset>
        </>
      )}
      {kind === "soft" && (
        <>
          <Field label="Site">
            <select {...bind(site, setSite, "change")}>
              <option value="">Oral mucosa</option>
              {cat.soft_site_groups.map((g) => (
                <optgroup key={g.name} label={g.name}>
                  {g.sites.map((s) => (
                    <option key={s}>{s}</option>
                  ))}
                </optgroup>
              ))}
            </select>
          </Field>
          <Field label="For how long">
            <select {...bind(duration, setDuration, "change")}>
              <option value="">Not asked</option>
              {cat.durations.map((d) => (
                <option key={d}>{d}</option>
              ))}
            </select>
          </Field>
        </>
      )}
      <Field label={kind === "soft" ? "Lesion" : "Condition"}>
        <select {...bind(condition, setCondition, "change")}>
          <option value="">—</option>
          {conditions.map((c) => (
            <option key={c}>{c}</option>
          ))}
        </select>
      </Field>
      <Field label="In words" hint="Optional when a condition is chosen">
        <input {...bind(text, setText)} maxLength={500} />
      </Field>
      <Field label="Plan">
        <select {...bind(plan, setPlan, "change")}>
          <option value="">As usual for this finding</option>
          <option value="treat">Treat</option>
          <option value="watch">Watch</option>
          <option value="done">Done</option>
        </select>
      </Field>
      <ErrorBox message={error} />
      <button type="submit" class="primary" disabled={busy}>
        {busy ? "Saving…" : "Record finding"}
      </button>
    </form>
  );
}

function Voider(props: { label: string; onVoid: (reason: string) => Promise<unknown> }) {
  const [open, setOpen] = useState(false);
  const [reason, setReason] = useState("");
  const { busy, error, run } = useAction();
  if (!open)
    return (
      <button type="button" class="link" onClick={() => setOpen(true)}>
        Void…
      </button>
    );
  return (
    <div class="inline-form">
      <Field label={`Why void this ${props.label}?`}>
        <input autoFocus {...bind(reason, setReason)} maxLength={300} />
      </Field>
      <button type="button" class="danger" disabled={busy} onClick={() => run(() => props.onVoid(reason)).then((x) => x && setOpen(false))}>
        Void it
      </button>
      <button type="button" onClick={() => setOpen(false)}>
        Keep it
      </button>
      <ErrorBox message={error} />
    </div>
  );
}

function FindingTable({ findings, onChanged }: { findings: Finding[]; onChanged: () => void }) {
  const { error, run } = useAction();
  return (
    <>
      <ErrorBox message={error} />
      <table class="grid-table findings">
        <thead>
          <tr>
            <th>Day</th>
            <th>Site</th>
            <th>Finding</th>
            <th>Plan</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {findings.map((f) => {
            const voided = f.status === "voided";
            const surfaces = Array.isArray(f.detail?.surfaces) ? (f.detail.surfaces as string[]).join("") : "";
            return (
              <tr key={f.id} class={voided ? "struck" : ""}>
                <td>{longDay(f.visit_date)}</td>
                <td>
                  {f.site}
                  {surfaces && <span class="muted"> · {surfaces}</span>}
                </td>
                <td>
                  {f.text}
                  {typeof f.detail?.duration === "string" && <span class="muted"> · {f.detail.duration as string}</span>}
                  {voided && <div class="void-note">Voided{f.void_reason ? `: ${f.void_reason}` : ""}</div>}
                </td>
                <td>
                  {voided ? (
                    f.plan
                  ) : (
                    <select
                      aria-label={`Plan for ${f.site} ${f.text}`}
                      value={f.plan}
                      onChange={(e) =>
                        run(() => patch(`/findings/${f.id}`, { plan: (e.target as HTMLSelectElement).value })).then((x) => x && onChanged())
                      }
                    >
                      <option value="treat">Treat</option>
                      <option value="watch">Watch</option>
                      <option value="done">Done</option>
                    </select>
                  )}
                </td>
                <td>{!voided && <Voider label="finding" onVoid={(reason) => post(`/findings/${f.id}/void`, { reason }).then(onChanged)} />}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </>
  );
}

function ProcedureTable({ items, onChanged }: { items: Procedure[]; onChanged: () => void }) {
  return (
    <table class="grid-table procedures">
      <thead>
        <tr>
          <th>Day</th>
          <th>Form</th>
          <th>Teeth</th>
          <th>Summary</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {items.map((p) => {
          const voided = p.status === "voided";
          return (
            <tr key={p.id} class={voided ? "struck" : ""}>
              <td>{longDay(p.visit_date)}</td>
              <td>{p.form_name}</td>
              <td>{p.teeth.join(", ")}</td>
              <td>
                {p.summary}
                {voided && <div class="void-note">Voided{p.void_reason ? `: ${p.void_reason}` : ""}</div>}
              </td>
              <td>{!voided && <Voider label="record" onVoid={(reason) => post(`/procedures/${p.id}/void`, { reason }).then(onChanged)} />}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

function Habits(props: { catalogue: Catalogue; exam: Exam; patientId: string; onSaved: () => void }) {
  const start = () => Object.fromEntries(props.exam.habits.map((h) => [h.habit, h.detail]));
  const [now, setNow] = useState<Record<string, string>>(start);
  const { busy, error, run } = useAction();
  const [said, setSaid] = useState("");
  return (
    <section class="habits" aria-label="Habits">
      <h3>Habits</h3>
      {["tobacco", "oral"].map((group) => (
        <div key={group} class="ticks">
          {props.catalogue.habits
            .filter((h) => h.group === group)
            .map((h) => {
              const on = h.key in now;
              return (
                <span key={h.key} class="habit">
                  <label class="check">
                    <input
                      type="checkbox"
                      checked={on}
                      onChange={() => {
                        const next = { ...now };
                        if (on) delete next[h.key];
                        else next[h.key] = "";
                        setNow(next);
                      }}
                    />{" "}
                    {h.label}
                  </label>
                  {on && (
                    <input
                      class="habit-detail"
                      aria-label={`${h.label}: how much, since when`}
                      placeholder="how much, since when"
                      maxLength={60}
                      value={now[h.key]}
                      onInput={(e) => setNow({ ...now, [h.key]: (e.target as HTMLInputElement).value })}
                    />
                  )}
                </span>
              );
            })}
        </div>
      ))}
      {props.exam.habits_stopped.length > 0 && (
        <p class="hint">
          Stopped:{" "}
          {props.exam.habits_stopped.map((h) => `${h.label} (${longDay(h.recorded_on)} – ${h.ended_on ? longDay(h.ended_on) : ""})`).join("; ")}
        </p>
      )}
      <ErrorBox message={error} />
      <button
        type="button"
        disabled={busy}
        onClick={() =>
          run(() =>
            api("PUT", `/patients/${props.patientId}/habits`, {
              habits: Object.entries(now).map(([habit, detail]) => ({ habit, detail })),
            }),
          ).then((x) => {
            if (!x) return;
            setSaid("Habits saved.");
            props.onSaved();
          })
        }
      >
        Save habits
      </button>
      {said && <span class="muted"> {said}</span>}
    </section>
  );
}

function ConsultMessage(props: { catalogue: Catalogue; exam: Exam; patientId: string }) {
  const today = props.exam.procedures.filter((p) => p.status === "active" && p.visit_date === props.exam.today);
  const last = today[0];
  const roles = props.exam.settings.consultants.map((c) => c.role);
  const [role, setRole] = useState((last && props.catalogue.consultant_for_form[last.form]) || roles[0] || "");
  const [shareName, setShareName] = useState(false);
  const [message, setMessage] = useState<{ text: string; wa_url: string; consultant: { name: string } | null } | null>(null);
  const { busy, error, run } = useAction();
  return (
    <section class="consult" aria-label="Ask a consultant">
      <h3>Ask a consultant</h3>
      <Field label="Consultant">
        <select {...bind(role, setRole, "change")}>
          {props.exam.settings.consultants.map((c) => (
            <option key={c.role} value={c.role}>
              {c.role}
              {c.name ? ` · ${c.name}` : ""}
            </option>
          ))}
        </select>
      </Field>
      <label class="check">
        <input type="checkbox" checked={shareName} onChange={() => setShareName(!shareName)} /> Give the patient's full name
        (otherwise initials)
      </label>
      <p class="hint">{last ? `Carries today's ${last.form_name.toLowerCase()} record.` : "No procedure recorded today: the message carries the history and habits."}</p>
      <ErrorBox message={error} />
      <button
        type="button"
        disabled={busy}
        onClick={() =>
          run(async () =>
            setMessage(
              await post("/exam/consult-message", {
                patient_id: props.patientId,
                role,
                form: last?.form ?? "",
                data: last?.data ?? {},
                share_name: shareName,
              }),
            ),
          )
        }
      >
        Write the message
      </button>
      {message && (
        <div class="message-card">
          <p class="pre">{message.text}</p>
          <a class="button" href={message.wa_url} target="_blank" rel="noopener">
            Open in WhatsApp{message.consultant?.name ? ` to ${message.consultant.name}` : ""}
          </a>
          {!message.consultant?.name && <p class="hint">No number saved for this consultant: choose the chat in WhatsApp.</p>}
        </div>
      )}
    </section>
  );
}

// The owner's steps for each complication, one per line. A complication left
// empty has no steps; restoring brings back the shipped steps for all.
function ProtocolEditor(props: { catalogue: Catalogue; settings: Settings; onSaved: () => void }) {
  const names = Array.from(
    new Set([...((props.catalogue.forms.surg?.complications as string[]) ?? []), ...Object.keys(props.settings.protocols)]),
  );
  const [text, setText] = useState<Record<string, string>>(() =>
    Object.fromEntries(names.map((n) => [n, (props.settings.protocols[n] ?? []).join("\n")])),
  );
  const { busy, error, run } = useAction();
  const save = (protocols: Record<string, string[]>) =>
    run(() => api("PUT", "/exam/settings", { protocols })).then((x) => x && props.onSaved());
  const typed = () =>
    Object.fromEntries(
      names.map((n) => [n, (text[n] ?? "").split("\n").map((l) => l.trim()).filter(Boolean)]),
    );
  return (
    <div class="protocols">
      {names.map((n) => (
        <Field key={n} label={`${n}: one step per line`} wide>
          <textarea rows={4} value={text[n]} onInput={(e) => setText({ ...text, [n]: (e.target as HTMLTextAreaElement).value })} />
        </Field>
      ))}
      <ErrorBox message={error} />
      <div class="actions wrap">
        <button type="button" disabled={busy} onClick={() => save(typed())}>
          Save protocols
        </button>
        {!props.settings.is_default_protocols && (
          <button type="button" disabled={busy} onClick={() => save({})}>
            Restore the shipped steps
          </button>
        )}
      </div>
    </div>
  );
}

function ExamSettings(props: { catalogue: Catalogue; settings: Settings; user: User; onSaved: () => void }) {
  const [open, setOpen] = useState(false);
  const [rows, setRows] = useState(props.settings.consultants);
  const { busy, error, run } = useAction();
  const owner = props.user.role === "owner";
  return (
    <details class="exam-settings" open={open} onToggle={(e) => setOpen((e.target as HTMLDetailsElement).open)}>
      <summary>Examination settings: visiting consultants and complication protocols</summary>
      <table class="grid-table">
        <thead>
          <tr>
            <th>Consultant</th>
            <th>Name</th>
            <th>WhatsApp number</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((c, i) => (
            <tr key={c.role}>
              <td>{c.role}</td>
              <td>
                {owner ? (
                  <input aria-label={`${c.role}: name`} value={c.name} maxLength={80} onInput={(e) => setRows(rows.map((r, j) => (j === i ? { ...r, name: (e.target as HTMLInputElement).value } : r)))} />
                ) : (
                  c.name || "—"
                )}
              </td>
              <td>
                {owner ? (
                  <input aria-label={`${c.role}: phone`} type="tel" value={c.phone} maxLength={20} onInput={(e) => setRows(rows.map((r, j) => (j === i ? { ...r, phone: (e.target as HTMLInputElement).value } : r)))} />
                ) : (
                  c.phone || "—"
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {owner && (
        <>
          <ErrorBox message={error} />
          <button type="button" disabled={busy} onClick={() => run(() => api("PUT", "/exam/settings", { consultants: rows })).then((x) => x && props.onSaved())}>
            Save consultants
          </button>
        </>
      )}
      <h4>Complication protocols{props.settings.is_default_protocols ? " (the shipped ones)" : ""}</h4>
      {owner ? (
        <ProtocolEditor
          key={JSON.stringify(props.settings.protocols)}
          catalogue={props.catalogue}
          settings={props.settings}
          onSaved={props.onSaved}
        />
      ) : (
        <dl class="facts">
          {Object.entries(props.settings.protocols).map(([name, steps]) => (
            <>
              <dt key={`${name}-t`}>{name}</dt>
              <dd key={`${name}-d`}>
                <ol>
                  {steps.map((s) => (
                    <li key={s}>{s}</li>
                  ))}
                </ol>
              </dd>
            </>
          ))}
        </dl>
      )}
    </details>
  );
}
