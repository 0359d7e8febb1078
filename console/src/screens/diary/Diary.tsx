import { useEffect, useRef, useState } from "preact/hooks";
import { get, patch, post, qs } from "../../api";
import { diaryConfig, namingVisits, treatmentTypes, visitsOn, type TreatmentType } from "./api";
import {
  addDays,
  clinicNowMinutes,
  clinicToday,
  clock,
  hhmm,
  longDay,
  minutesOf,
  timeOf,
  words,
} from "../../format";
import { go, type Route } from "../../nav";
import {
  Empty,
  ErrorBox,
  Field,
  Loading,
  Notice,
  PatientPicker,
  StatusTag,
  useAction,
  PatientAlerts,
  useEscape,
  useLoad,
  bind,
} from "../../ui";
import { DayListPrint } from "../../sheets/DayListPrint";
import type { Appointment, DiaryConfig, Patient, User } from "../../types";

const SLOT = 15; // minutes a row of the day view stands for
const OFF_GRID = new Set(["cancelled", "voided"]);
const DURATIONS = [15, 30, 45, 60, 90, 120];
const USUAL_LENGTH = 30;

type Panel =
  | { kind: "book"; time: string; chair: number }
  | { kind: "visit"; id: string }
  | { kind: "none" };

// The day as a grid: rows of SLOT minutes from opening, a column per chair,
// and which cells the day's visits cover, so free cells can be offered.
function layout(cfg: DiaryConfig, items: Appointment[], day: string) {
  const open = minutesOf(cfg.open_time);
  const close = minutesOf(cfg.close_time);
  const chairs = Math.max(1, cfg.chairs);
  const rows = Math.max(1, Math.ceil((close - open) / SLOT));
  const onGrid = items.filter((a) => !OFF_GRID.has(a.status));
  const today = clinicToday();
  const past = (start: number) => day < today || (day === today && start + SLOT <= clinicNowMinutes());
  const taken = new Set<string>();
  for (const a of onGrid) {
    const s = minutesOf(timeOf(a.starts_at));
    for (let m = s; m < s + (a.duration_min || USUAL_LENGTH); m += SLOT) taken.add(`${a.chair || 1}:${m}`);
  }
  // Minutes free in a chair from a time until its next visit or closing.
  const freeFrom = (m: number, chair: number) => {
    let end = m;
    while (end < close && !taken.has(`${chair}:${end}`)) end += SLOT;
    return end - m;
  };
  // The earliest slot still ahead with a chair free.
  const firstFree = () => {
    for (let m = open; m < close; m += SLOT)
      for (let c = 1; c <= chairs; c++) if (!past(m) && !taken.has(`${c}:${m}`)) return { time: hhmm(m), chair: c };
    return null;
  };
  return { open, close, chairs, rows, onGrid, past, taken, freeFrom, firstFree };
}

// Arrow keys walk the grid: up and down through times, left and right
// through chairs, skipping what cannot be pressed (past slots).
function gridArrows(e: KeyboardEvent, grid: HTMLElement | null, rows: number, chairs: number) {
  const moves: Record<string, [number, number]> = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] };
  const step = moves[e.key];
  const from = document.activeElement as HTMLElement | null;
  if (!step || !grid || !from?.dataset.row) return;
  const cells = Array.from(grid.querySelectorAll<HTMLButtonElement>("button[data-row]")).filter((b) => !b.disabled);
  const at = (r: number, c: number) =>
    cells.find((b) => Number(b.dataset.chair) === c && r >= Number(b.dataset.row) && r < Number(b.dataset.row) + Number(b.dataset.span));
  let r = Number(from.dataset.row);
  let c = Number(from.dataset.chair);
  if (step[0] > 0) r += Number(from.dataset.span) - 1;
  for (;;) {
    r += step[0];
    c += step[1];
    if (r < 0 || r >= rows || c < 1 || c > chairs) return;
    const next = at(r, c);
    if (next && next !== from) {
      e.preventDefault();
      next.focus();
      return;
    }
  }
}

export function Diary({ route, user }: { route: Route; user: User }) {
  const day = route.params.get("day") || clinicToday();
  const preset = route.params.get("patient") ?? "";
  const recall = route.params.get("recall") ?? "";
  const openId = route.params.get("open") ?? "";
  const [panel, setPanel] = useState<Panel>(openId ? { kind: "visit", id: openId } : { kind: "none" });
  const [moving, setMoving] = useState<Appointment | null>(null);
  const [moveNote, setMoveNote] = useState<string[]>([]);
  const moveAction = useAction();

  const bookNext = route.params.get("book") === "next";
  const config = useLoad(diaryConfig, []);
  const types = useLoad(treatmentTypes, []);
  // Never another day's visits under this day's heading: while a day loads,
  // or after its load failed, there is no grid at all (useLoad gives null).
  const visits = useLoad(() => visitsOn(day), [day]);
  const grid = useRef<HTMLDivElement>(null);
  // The grid is one stop for Tab; the arrows move within it.
  const [cursor, setCursor] = useState<{ r: number; c: number } | null>(null);
  useEscape(panel.kind !== "none" || Boolean(moving), () => {
    if (moving) setMoving(null);
    else setPanel({ kind: "none" });
  });

  useEffect(() => {
    if (openId) setPanel({ kind: "visit", id: openId });
  }, [openId]);

  // "b" anywhere: the booking form at the day's first free slot.
  useEffect(() => {
    if (!bookNext || !config.data || !visits.data) return;
    const free = layout(config.data, visits.data, day).firstFree();
    if (free) setPanel({ kind: "book", ...free });
    const params: Record<string, string> = { day };
    if (preset) params.patient = preset;
    if (recall) params.recall = recall;
    go("diary", params);
  }, [bookNext, config.data, visits.data]);

  // On a tablet the panel sits under the day: bring it into view when it opens.
  const panelKey = panel.kind === "visit" ? panel.id : panel.kind === "book" ? `${panel.time}${panel.chair}` : "";
  useEffect(() => {
    if (panelKey && window.matchMedia("(max-width: 1100px)").matches)
      document.querySelector(".side-pane")?.scrollIntoView({ block: "start" });
  }, [panelKey]);

  const setDay = (d: string) => {
    const params: Record<string, string> = { day: d };
    if (preset) params.patient = preset;
    if (recall) params.recall = recall;
    go("diary", params);
    setPanel({ kind: "none" });
  };

  const clickSlot = (time: string, chair: number) => {
    if (moving) {
      moveAction
        .run(() =>
          namingVisits(
            () => patch<Appointment>(`/appointments/${moving.id}`, { starts_at: `${day}T${time}:00`, chair }),
            day,
            visits.data ?? [],
          ),
        )
        .then((done) => {
          if (!done) return;
          setMoveNote(done.warnings ?? []);
          setMoving(null);
          visits.reload();
          setPanel({ kind: "visit", id: done.id });
        });
      return;
    }
    setPanel({ kind: "book", time, chair });
  };

  if (config.loading && !config.data) return <Loading what="the diary" />;
  if (config.error && !config.data) return <ErrorBox message={config.error} onRetry={config.reload} />;
  const cfg = config.data!;
  const items = visits.data ?? [];
  const { open, chairs, rows, onGrid, past, taken, freeFrom, firstFree } = layout(cfg, items, day);
  const offGrid = items.filter((a) => OFF_GRID.has(a.status));
  const today = clinicToday();
  const start = firstFree();
  const anchor = cursor ?? (start ? { r: (minutesOf(start.time) - open) / SLOT, c: start.chair } : { r: 0, c: 1 });
  const anchorIn = (r: number, c: number, span: number) => c === anchor.c && anchor.r >= r && anchor.r < r + span;

  const cells = [];
  for (let r = 0; r < rows; r++) {
    const m = open + r * SLOT;
    cells.push(
      <div class={m % 60 === 0 ? "hour time" : "time"} style={{ gridRow: r + 2, gridColumn: 1 }} key={`t${m}`}>
        {m % 30 === 0 ? clock(hhmm(m)) : ""}
      </div>,
    );
    for (let c = 1; c <= chairs; c++) {
      if (taken.has(`${c}:${m}`)) continue;
      const isPast = past(m);
      cells.push(
        <button
          type="button"
          key={`s${c}:${m}`}
          class={isPast ? "slot past" : moving ? "slot target" : "slot"}
          style={{ gridRow: r + 2, gridColumn: c + 1 }}
          disabled={isPast}
          data-row={r}
          data-chair={c}
          data-span={1}
          tabIndex={anchorIn(r, c, 1) ? 0 : -1}
          aria-label={`${moving ? "Move here" : "Book"}: chair ${c} at ${clock(hhmm(m))}`}
          onClick={() => clickSlot(hhmm(m), c)}
        >
          <span aria-hidden="true">{isPast ? "" : moving ? "Move here" : "+"}</span>
        </button>,
      );
    }
  }
  for (const a of onGrid) {
    const s = minutesOf(timeOf(a.starts_at));
    const startRow = Math.floor((s - open) / SLOT);
    const span = Math.max(1, Math.ceil((a.duration_min || 30) / SLOT));
    if (startRow + span <= 0 || startRow >= rows) continue;
    const first = Math.max(0, startRow);
    const shown = Math.min(span, rows - first);
    const name = a.patient?.name ?? a.patient_id;
    const when = `${clock(timeOf(a.starts_at))} · ${a.duration_min} min${a.treatment_slug ? ` · ${words(a.treatment_slug)}` : ""}`;
    // A quarter-hour visit has one row: name and time share one line, and the
    // whole of it is in the title and the accessible name.
    cells.push(
      <button
        type="button"
        key={a.id}
        class={`visit st-${a.status}${shown === 1 ? " short" : ""}${panel.kind === "visit" && panel.id === a.id ? " chosen" : ""}`}
        style={{ gridRow: `${first + 2} / span ${shown}`, gridColumn: (a.chair || 1) + 1 }}
        data-row={first}
        data-chair={a.chair || 1}
        data-span={shown}
        tabIndex={anchorIn(first, a.chair || 1, shown) ? 0 : -1}
        title={`${name}, ${when}, ${a.status.replace(/_/g, " ")}`}
        onClick={() => setPanel({ kind: "visit", id: a.id })}
      >
        {shown === 1 ? (
          <span class="visit-line">
            <strong>{name}</strong> <span class="muted">{clock(timeOf(a.starts_at))}</span>
          </span>
        ) : (
          <>
            <span class="visit-head">
              <strong>{name}</strong>
              <StatusTag status={a.status} />
            </span>
            <span>{when}</span>
          </>
        )}
      </button>,
    );
  }

  return (
    <div class="split diary">
      <section class="pane diary-pane" aria-label="Day view">
        <div class="pane-head">
          <h1>{longDay(day)}</h1>
          <div class="actions">
            <button type="button" onClick={() => setDay(addDays(day, -1))} aria-label="Previous day">
              ‹ Previous
            </button>
            <button type="button" onClick={() => setDay(today)} disabled={day === today}>
              Today
            </button>
            <button type="button" onClick={() => setDay(addDays(day, 1))} aria-label="Next day">
              Next ›
            </button>
            <input
              type="date"
              aria-label="Go to date"
              value={day}
              onChange={(e) => {
                const v = (e.target as HTMLInputElement).value;
                if (v) setDay(v);
              }}
            />
          </div>
        </div>
        <p class="hint">
          Open {clock(cfg.open_time)}–{clock(cfg.close_time)}. Click a free slot to book.
        </p>
        {moving && (
          <Notice>
            Moving <strong>{moving.patient?.name}</strong>: click a free slot on any day.{" "}
            <button type="button" class="link" onClick={() => setMoving(null)}>
              Stop moving
            </button>
          </Notice>
        )}
        <ErrorBox message={moveAction.error} />
        {moveNote.map((w) => (
          <Notice key={w}>{w}</Notice>
        ))}
        <ErrorBox message={visits.error} onRetry={visits.reload} />
        {visits.loading && !visits.data && <Loading what={`the visits of ${longDay(day)}`} />}
        {/* Free slots are offered only against this day's visits, never another day's. */}
        {visits.data && (
          <div class="daygrid-scroll">
            <div
              class="daygrid"
              ref={grid}
              role="group"
              aria-label={`The chairs on ${longDay(day)}; the arrow keys move around the day`}
              style={{
                gridTemplateColumns: `var(--time-col) repeat(${chairs}, minmax(var(--chair-min), 1fr))`,
                gridTemplateRows: `auto repeat(${rows}, var(--slot-h))`,
                minWidth: `calc(var(--time-col) + ${chairs} * var(--chair-min))`,
              }}
              onKeyDown={(e) => gridArrows(e, grid.current, rows, chairs)}
              onFocusIn={(e) => {
                const el = e.target as HTMLElement;
                if (el.dataset.row) setCursor({ r: Number(el.dataset.row), c: Number(el.dataset.chair) });
              }}
            >
              <div class="corner" style={{ gridRow: 1, gridColumn: 1 }} />
              {Array.from({ length: chairs }, (_, i) => (
                <div class="chairhead" key={i} style={{ gridRow: 1, gridColumn: i + 2 }}>
                  Chair {i + 1}
                </div>
              ))}
              {cells}
            </div>
          </div>
        )}
        {visits.data && onGrid.length === 0 && <Empty>No visits booked on this day yet.</Empty>}
        {visits.data && <DayListPrint day={day} visits={visits.data} config={cfg} />}
        {offGrid.length > 0 && (
          <details class="offgrid">
            <summary>{offGrid.length} cancelled</summary>
            <ul>
              {offGrid.map((a) => (
                <li key={a.id}>
                  <button type="button" class="link" onClick={() => setPanel({ kind: "visit", id: a.id })}>
                    {clock(timeOf(a.starts_at))} {a.patient?.name}
                  </button>{" "}
                  {a.cancelled_reason && <span class="muted">({a.cancelled_reason})</span>}
                </li>
              ))}
            </ul>
          </details>
        )}
      </section>
      <aside class="pane side-pane">
        {panel.kind === "none" && <Empty>Click a free slot to book, or a visit to see and change it.</Empty>}
        {panel.kind === "book" && (
          <BookForm
            key={`${day}${panel.time}${panel.chair}`}
            day={day}
            time={panel.time}
            chair={panel.chair}
            chairs={chairs}
            config={cfg}
            types={types.data ?? []}
            free={freeFrom(minutesOf(panel.time), panel.chair)}
            known={items}
            presetPatient={preset}
            recall={recall}
            onCancel={() => setPanel({ kind: "none" })}
            onBooked={(a) => {
              visits.reload();
              setPanel({ kind: "visit", id: a.id });
              if (preset || recall) go("diary", { day, open: a.id });
            }}
          />
        )}
        {panel.kind === "visit" && (
          <VisitPanel
            key={panel.id}
            visit={items.find((a) => a.id === panel.id)}
            known={items}
            loading={visits.loading}
            clinical={user.role === "owner" || user.role === "dentist"}
            chairs={chairs}
            config={cfg}
            onChanged={visits.reload}
            onMove={(a) => {
              setMoveNote([]);
              setMoving(a);
            }}
            onClose={() => setPanel({ kind: "none" })}
          />
        )}
      </aside>
    </div>
  );
}

function BookForm(props: {
  day: string;
  time: string;
  chair: number;
  chairs: number;
  config: DiaryConfig;
  types: TreatmentType[];
  free: number; // minutes free in the chair from the slot
  known: Appointment[];
  presetPatient: string;
  recall: string;
  onCancel: () => void;
  onBooked: (a: Appointment) => void;
}) {
  const [patient, setPatient] = useState<Patient | null>(null);
  const [time, setTime] = useState(props.time);
  const [chair, setChair] = useState(props.chair);
  // The usual length where it fits the gap, else the longest that does.
  const fits = DURATIONS.filter((d) => d <= props.free);
  const [duration, setDuration] = useState(
    props.free >= USUAL_LENGTH ? USUAL_LENGTH : fits.length ? fits[fits.length - 1] : DURATIONS[0],
  );
  const [treatment, setTreatment] = useState("");
  const [dentist, setDentist] = useState(props.config.dentists.length === 1 ? props.config.dentists[0].id : "");
  const [notes, setNotes] = useState("");
  const [booked, setBooked] = useState<Appointment | null>(null);
  const { busy, error, run } = useAction();

  useEffect(() => {
    if (props.presetPatient) get<Patient>(`/patients/${props.presetPatient}`).then(setPatient, () => {});
  }, [props.presetPatient]);

  const submit = (e: Event) => {
    e.preventDefault();
    if (!patient) return;
    run(async () => {
      const a = await namingVisits(
        () =>
          post<Appointment>("/appointments", {
            patient_id: patient.id,
            starts_at: `${props.day}T${time}:00`,
            duration_min: duration,
            treatment_slug: treatment,
            dentist_id: dentist,
            notes,
            chair,
          }),
        props.day,
        props.known,
      );
      if (props.recall) await post(`/recalls/${props.recall}/booked${qs({ appointment_id: a.id })}`);
      setBooked(a);
    });
  };

  if (booked)
    return (
      <div class="form">
        <h2>Booked</h2>
        <p>
          {booked.patient?.name} on {longDay(props.day)} at {clock(time)}, chair {booked.chair}.
        </p>
        {(booked.warnings ?? []).map((w) => (
          <Notice key={w}>{w}</Notice>
        ))}
        {booked.confirmation_message_id && (
          <p>
            The confirmation is waiting in <a href="#/messages">today's messages</a>.
          </p>
        )}
        <div class="actions">
          <button type="button" class="primary" onClick={() => props.onBooked(booked)}>
            Done
          </button>
        </div>
      </div>
    );

  return (
    <form class="form" onSubmit={submit}>
      <h2>Book a visit</h2>
      <p class="muted">{longDay(props.day)}</p>
      {patient ? (
        <p class="picked">
          <strong>{patient.name}</strong> <span class="muted">{patient.phone}</span>{" "}
          <button type="button" class="link" onClick={() => setPatient(null)}>
            Change
          </button>
        </p>
      ) : (
        <PatientPicker autoFocus onPick={setPatient} />
      )}
      <div class="fields">
        <Field label="Time">
          <input type="time" step={300} required {...bind(time, setTime)} />
        </Field>
        <Field
          label="Length"
          hint={
            time === props.time && chair === props.chair && props.free < DURATIONS[DURATIONS.length - 1]
              ? `${props.free} min free here`
              : undefined
          }
        >
          <select value={duration} onChange={(e) => setDuration(Number((e.target as HTMLSelectElement).value))}>
            {DURATIONS.map((d) => (
              <option value={d} key={d}>
                {d} min
              </option>
            ))}
          </select>
        </Field>
        <Field label="Chair">
          <select value={chair} onChange={(e) => setChair(Number((e.target as HTMLSelectElement).value))}>
            {Array.from({ length: props.chairs }, (_, i) => (
              <option value={i + 1} key={i}>
                Chair {i + 1}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Dentist">
          <select {...bind(dentist, setDentist, "change")}>
            <option value="">Not yet chosen</option>
            {props.config.dentists.map((d) => (
              <option value={d.id} key={d.id}>
                {d.name}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Treatment" wide>
          <select {...bind(treatment, setTreatment, "change")}>
            <option value="">Check-up / not decided</option>
            {props.types.map((t) => (
              <option value={t.slug} key={t.slug}>
                {t.label}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Notes" wide>
          <input {...bind(notes, setNotes)} />
        </Field>
      </div>
      <ErrorBox message={error} />
      <div class="actions">
        <button type="submit" class="primary" disabled={busy || !patient}>
          {busy ? "Booking…" : "Book"}
        </button>
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

const NEXT_STATUSES: { status: string; label: string }[] = [
  { status: "confirmed", label: "Confirmed" },
  { status: "arrived", label: "Arrived" },
  { status: "in_chair", label: "In chair" },
  { status: "completed", label: "Completed" },
  { status: "no_show", label: "No show" },
];

function VisitPanel(props: {
  visit?: Appointment;
  known: Appointment[];
  loading: boolean;
  clinical: boolean;
  chairs: number;
  config: DiaryConfig;
  onChanged: () => void;
  onMove: (a: Appointment) => void;
  onClose: () => void;
}) {
  const a = props.visit;
  const { busy, error, run } = useAction();
  const [warnings, setWarnings] = useState<string[]>([]);
  const [cancelling, setCancelling] = useState(false);
  const [reason, setReason] = useState("");
  const [reminder, setReminder] = useState<{ wa_link: string; rendered: string } | null>(null);
  const [moveDay, setMoveDay] = useState(a ? a.starts_at.slice(0, 10) : "");
  const [moveTime, setMoveTime] = useState(a ? timeOf(a.starts_at) : "");
  const [moveChair, setMoveChair] = useState(a?.chair || 1);
  useEffect(() => {
    if (!a) return;
    setMoveDay(a.starts_at.slice(0, 10));
    setMoveTime(timeOf(a.starts_at));
    setMoveChair(a.chair || 1);
  }, [a?.starts_at, a?.chair]);

  if (!a) return props.loading ? <Loading what="the visit" /> : <Empty>That visit is not on this day.</Empty>;

  const change = (body: Record<string, unknown>) =>
    run(async () => {
      const onDay = typeof body.starts_at === "string" ? body.starts_at.slice(0, 10) : a.starts_at.slice(0, 10);
      const done = await namingVisits(() => patch<Appointment>(`/appointments/${a.id}`, body), onDay, props.known);
      setWarnings(done.warnings ?? []);
      setCancelling(false);
      const movedTo = done.starts_at.slice(0, 10);
      if (movedTo !== a.starts_at.slice(0, 10)) go("diary", { day: movedTo, open: done.id });
      else props.onChanged();
    });

  const dentist = props.config.dentists.find((d) => d.id === a.dentist_id);
  const closed = a.status === "cancelled" || a.status === "voided" || a.status === "completed";
  return (
    <div class="form">
      <div class="pane-head">
        <h2>{a.patient?.name}</h2>
        <button type="button" class="link" onClick={props.onClose} aria-label="Close">
          ✕
        </button>
      </div>
      {props.clinical && <PatientAlerts patientId={a.patient_id} />}
      <dl class="facts">
        <dt>When</dt>
        <dd>
          {longDay(a.starts_at.slice(0, 10))}, {clock(timeOf(a.starts_at))}–{clock(timeOf(a.ends_at))}
        </dd>
        <dt>Chair</dt>
        <dd>{a.chair}</dd>
        <dt>Mobile</dt>
        <dd>{a.patient?.phone}</dd>
        <dt>Treatment</dt>
        <dd>{words(a.treatment_slug) || "—"}</dd>
        <dt>Dentist</dt>
        <dd>{dentist?.name ?? "—"}</dd>
        <dt>Status</dt>
        <dd>
          <StatusTag status={a.status} />
          {a.cancelled_reason && <span class="muted"> {a.cancelled_reason}</span>}
        </dd>
        {a.notes && (
          <>
            <dt>Notes</dt>
            <dd>{a.notes}</dd>
          </>
        )}
      </dl>
      {warnings.map((w) => (
        <Notice key={w}>{w}</Notice>
      ))}
      <ErrorBox message={error} />
      {!closed && (
        <>
          <h3>Status</h3>
          <div class="actions wrap">
            {NEXT_STATUSES.filter((s) => s.status !== a.status).map((s) => (
              <button type="button" key={s.status} disabled={busy} onClick={() => change({ status: s.status })}>
                {s.label}
              </button>
            ))}
            <button type="button" class="danger" disabled={busy} onClick={() => setCancelling(true)}>
              Cancel visit
            </button>
          </div>
          {cancelling && (
            <div class="inline-form">
              <Field label="Why is it cancelled?">
                <input autoFocus {...bind(reason, setReason)} />
              </Field>
              <button
                type="button"
                class="danger"
                disabled={busy}
                onClick={() => change({ status: "cancelled", cancelled_reason: reason })}
              >
                Cancel the visit
              </button>
              <button type="button" onClick={() => setCancelling(false)}>
                Keep it
              </button>
            </div>
          )}
          <h3>Move</h3>
          <div class="inline-form">
            <Field label="Day">
              <input type="date" {...bind(moveDay, setMoveDay)} />
            </Field>
            <Field label="Time">
              <input type="time" step={300} {...bind(moveTime, setMoveTime)} />
            </Field>
            <Field label="Chair">
              <select value={moveChair} onChange={(e) => setMoveChair(Number((e.target as HTMLSelectElement).value))}>
                {Array.from({ length: props.chairs }, (_, i) => (
                  <option value={i + 1} key={i}>
                    {i + 1}
                  </option>
                ))}
              </select>
            </Field>
            <button
              type="button"
              disabled={busy || !moveDay || !moveTime}
              onClick={() => change({ starts_at: `${moveDay}T${moveTime}:00`, chair: moveChair })}
            >
              Move
            </button>
            <button type="button" class="link" onClick={() => props.onMove(a)}>
              or pick a slot on the diary
            </button>
          </div>
        </>
      )}
      <h3>More</h3>
      <div class="actions wrap">
        {!closed && (
          <button
            type="button"
            disabled={busy}
            onClick={() =>
              run(async () => setReminder(await post(`/appointments/${a.id}/remind`)))
            }
          >
            Remind now
          </button>
        )}
        <button type="button" onClick={() => go("money", { patient: a.patient_id, visit: a.id })}>
          Bill this visit
        </button>
        <button type="button" onClick={() => go("patients", { id: a.patient_id })}>
          Patient record
        </button>
        {props.clinical && (
          <button type="button" class="primary" onClick={() => go("chair", { patient: a.patient_id, visit: a.id })}>
            Examine
          </button>
        )}
      </div>
      {reminder && (
        <div class="message-card">
          <p class="pre" lang="">{reminder.rendered}</p>
          <a class="button" href={reminder.wa_link} target="_blank" rel="noopener">
            Open in WhatsApp
          </a>{" "}
          <span class="hint">Then mark it sent in today's messages.</span>
        </div>
      )}
    </div>
  );
}
