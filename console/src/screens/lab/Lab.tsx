import { useState } from "preact/hooks";
import { api, get, patch, post, qs } from "../../api";
import { clinicToday } from "../../format";
import { go, type Route } from "../../nav";
import { inr } from "../../print";
import { Empty, ErrorBox, Field, Loading, Notice, bind, useAction, useLoad } from "../../ui";
import type { User } from "../../types";

export interface LabCase {
  id: string;
  patient_id: string;
  patient_name: string;
  patient_phone: string;
  bill_id: string;
  rate_code: string;
  kind: string;
  label: string;
  tooth_numbers: number[];
  units: number;
  billed_on_display: string;
  billed_amount: number;
  lab_name: string;
  shade: string;
  docket_no: string;
  stage: string;
  stage_label: string;
  next_stages: { stage: string; label: string }[];
  sent_on_display: string;
  expected_on: string | null;
  expected_on_display: string;
  received_on_display: string;
  fitted_on_display: string;
  overdue: boolean;
  overdue_days: number | null;
  waiting_days: number;
  remakes: number;
  remake_reason: string;
  auto_created: boolean;
  reviewed: boolean;
  cancel_reason: string;
  notes: string;
  open: boolean;
  splittable: boolean;
  lineage: { parts: number; part_index: number; line_units: number } | null;
  lab_cost?: number | null;
  standard_cost?: number | null;
  cost_note?: string;
  needs_cost?: boolean;
}

type Register = { items: LabCase[]; counts: Record<string, number>; labs: string[]; can_see_cost: boolean };

const TABS: { stage: string; label: string }[] = [
  { stage: "open", label: "Open" },
  { stage: "overdue", label: "Overdue" },
  { stage: "pending", label: "To send" },
  { stage: "at_lab", label: "At the lab" },
  { stage: "trial", label: "Trial" },
  { stage: "ready", label: "Ready to fit" },
  { stage: "fitted", label: "Fitted" },
  { stage: "cancelled", label: "Cancelled" },
];

// Overdue work first (the latest first), then the register's own order.
export function byUrgency(items: LabCase[]): LabCase[] {
  return items
    .map((c, i) => ({ c, i }))
    .sort((a, b) => (b.c.overdue_days ?? 0) - (a.c.overdue_days ?? 0) || a.i - b.i)
    .map((x) => x.c);
}

export function Lab({ route, user }: { route: Route; user: User }) {
  const owner = user.role === "owner";
  if (route.params.get("view") === "ledger" && owner) return <Ledger />;
  return <LabRegister route={route} owner={owner} />;
}

function LabRegister({ route, owner }: { route: Route; owner: boolean }) {
  const stage = route.params.get("stage") ?? "open";
  const caseId = route.params.get("case") ?? "";
  const [q, setQ] = useState("");
  const reg = useLoad(() => get<Register>(`/lab-cases${qs({ stage, q: q.trim() })}`), [stage, q]);
  const sync = useAction();
  const [synced, setSynced] = useState("");
  const open = (params: Record<string, string>) => go("lab", { stage, ...params });
  const counts = reg.data?.counts ?? {};
  const items = byUrgency(reg.data?.items ?? []);

  return (
    <div class="split">
      <section class="pane list-pane">
        <div class="pane-head">
          <h1>Lab work</h1>
          {owner && (
            <button type="button" class="link" onClick={() => go("lab", { view: "ledger" })}>
              Ledger &amp; lab payments
            </button>
          )}
        </div>
        <div class="tabs stage-tabs" role="tablist" aria-label="Stage">
          {TABS.map((t) => (
            <button
              key={t.stage}
              type="button"
              role="tab"
              aria-selected={t.stage === stage}
              onClick={() => go("lab", { stage: t.stage })}
            >
              {t.label}
              {counts[t.stage] ? ` (${counts[t.stage]})` : ""}
            </button>
          ))}
        </div>
        <input type="search" class="search" placeholder="Work, patient or docket" {...bind(q, setQ)} aria-label="Search lab work" />
        <div class="actions wrap">
          <button
            type="button"
            disabled={sync.busy}
            onClick={() =>
              sync.run(() => post<{ raised: number; bills_scanned: number }>("/lab-cases/sync")).then((r) => {
                if (!r) return;
                setSynced(`${r.bills_scanned} bill(s) checked, ${r.raised} new case(s).`);
                reg.reload();
              })
            }
          >
            Check bills for lab work
          </button>
          {synced && <Notice>{synced}</Notice>}
        </div>
        <ErrorBox message={sync.error} />
        {reg.loading && !reg.data && <Loading what="lab work" />}
        <ErrorBox message={reg.error} onRetry={reg.reload} />
        {reg.data && items.length === 0 && <Empty>Nothing here.</Empty>}
        <ul class="rows">
          {items.map((c) => (
            <li key={c.id}>
              <a href={`#/lab?${qs({ stage, case: c.id }).slice(1)}`} class={c.id === caseId ? "row current" : "row"}>
                <strong>
                  {c.label} {c.units > 1 && <span class="muted">× {c.units}</span>}
                  {c.overdue && <span class="tag tag-overdue">{c.overdue_days} d late</span>}
                </strong>
                <span class="muted">
                  {c.patient_name} · <span class={`tag tag-${c.stage}`}>{c.stage_label}</span>
                  {c.lab_name && ` · ${c.lab_name}`}
                  {c.expected_on_display && ` · due ${c.expected_on_display}`}
                </span>
              </a>
            </li>
          ))}
        </ul>
      </section>
      <section class="pane detail-pane">
        {caseId ? (
          <CaseDetail
            key={caseId}
            id={caseId}
            labs={reg.data?.labs ?? []}
            owner={owner}
            onChanged={(id) => {
              reg.reload();
              if (id && id !== caseId) open({ case: id });
            }}
          />
        ) : (
          <Empty>Choose a case to move it along, split it or send part of it.</Empty>
        )}
      </section>
    </div>
  );
}

function CaseDetail(props: { id: string; labs: string[]; owner: boolean; onChanged: (id?: string) => void }) {
  const item = useLoad(() => get<LabCase>(`/lab-cases/${props.id}`), [props.id]);
  const [on, setOn] = useState(clinicToday());
  const [lab, setLab] = useState("");
  const [docket, setDocket] = useState("");
  const [expected, setExpected] = useState("");
  const [reason, setReason] = useState("");
  const [sendUnits, setSendUnits] = useState("");
  const [splitUnits, setSplitUnits] = useState("");
  const [cost, setCost] = useState("");
  const move = useAction();
  const split = useAction();
  const money = useAction();

  if (item.loading && !item.data) return <Loading what="the case" />;
  if (item.error && !item.data) return <ErrorBox message={item.error} onRetry={item.reload} />;
  const c = item.data!;
  const changed = (id?: string) => {
    item.reload();
    props.onChanged(id);
  };
  const moveTo = (target: string) =>
    move
      .run(() =>
        post<LabCase>(`/lab-cases/${c.id}/stage`, {
          stage: target,
          on,
          lab_name: lab,
          docket_no: docket,
          expected_on: expected || null,
          reason,
          units: target === "at_lab" && sendUnits ? Number(sendUnits) : null,
        }),
      )
      .then((r) => {
        if (!r) return;
        setReason("");
        setSendUnits("");
        changed(r.id);
      });

  return (
    <div class="form">
      <div class="pane-head">
        <h2>
          {c.label} <span class={`tag tag-${c.stage}`}>{c.stage_label}</span>
          {c.overdue && <span class="tag tag-overdue">{c.overdue_days} d overdue</span>}
        </h2>
        <a href={`#/money?patient=${c.patient_id}${c.bill_id ? `&bill=${c.bill_id}` : ""}`}>{c.patient_name}</a>
      </div>
      <dl class="facts">
        <dt>Units</dt>
        <dd>
          {c.units}
          {c.tooth_numbers.length > 0 && ` · teeth ${c.tooth_numbers.join(", ")}`}
          {c.lineage && ` · part ${c.lineage.part_index} of ${c.lineage.parts} (${c.lineage.line_units} units billed)`}
        </dd>
        <dt>Billed</dt>
        <dd>
          {c.billed_on_display} · {inr(c.billed_amount)} {c.bill_id && `· ${c.bill_id}`}
        </dd>
        <dt>Lab</dt>
        <dd>{c.lab_name || "—"} {c.docket_no && `· docket ${c.docket_no}`}</dd>
        <dt>Sent</dt>
        <dd>{c.sent_on_display || "—"}</dd>
        <dt>Due back</dt>
        <dd class={c.overdue ? "overdue" : ""}>{c.expected_on_display || "—"}</dd>
        <dt>Back</dt>
        <dd>{c.received_on_display || "—"}</dd>
        {c.fitted_on_display && (
          <>
            <dt>Fitted</dt>
            <dd>{c.fitted_on_display}</dd>
          </>
        )}
        <dt>Waiting</dt>
        <dd>{c.waiting_days} days</dd>
        {c.remakes > 0 && (
          <>
            <dt>Remakes</dt>
            <dd>
              {c.remakes} {c.remake_reason && `· ${c.remake_reason}`}
            </dd>
          </>
        )}
        {c.cancel_reason && (
          <>
            <dt>Cancelled</dt>
            <dd>{c.cancel_reason}</dd>
          </>
        )}
        {props.owner && (
          <>
            <dt>Lab charges</dt>
            <dd>
              {c.lab_cost != null ? inr(c.lab_cost) : "not known yet"}
              {c.standard_cost != null && <span class="muted"> · standard {inr(c.standard_cost)}</span>}
              {c.cost_note && <span class="hint"> {c.cost_note}</span>}
            </dd>
          </>
        )}
      </dl>

      {c.next_stages.length > 0 && (
        <div class="boxed">
          <h3>Move</h3>
          <div class="fields">
            <Field label="On">
              <input type="date" max={clinicToday()} {...bind(on, setOn)} />
            </Field>
            {c.next_stages.some((n) => n.stage === "at_lab") && (
              <>
                <Field label="Lab">
                  <input list="lab-names" placeholder={c.lab_name || "Which lab?"} {...bind(lab, setLab)} />
                </Field>
                <Field label="Docket no.">
                  <input {...bind(docket, setDocket)} />
                </Field>
                <Field label="Due back (optional)">
                  <input type="date" {...bind(expected, setExpected)} />
                </Field>
                {c.splittable && (
                  <Field label={`Units going (of ${c.units})`} hint="Leave empty to send the whole case.">
                    <input type="number" min={1} max={c.units - 1} {...bind(sendUnits, setSendUnits)} />
                  </Field>
                )}
              </>
            )}
            <Field label="Reason (cancel or remake)" wide>
              <input {...bind(reason, setReason)} />
            </Field>
          </div>
          <datalist id="lab-names">
            {props.labs.map((l) => (
              <option value={l} key={l} />
            ))}
          </datalist>
          <div class="actions wrap">
            {c.next_stages.map((n) => (
              <button
                type="button"
                key={n.stage}
                class={n.stage === "cancelled" ? "danger" : "primary"}
                disabled={move.busy}
                onClick={() => moveTo(n.stage)}
              >
                {n.stage === "at_lab" && sendUnits ? `Send ${sendUnits} to the lab` : `→ ${n.label}`}
              </button>
            ))}
          </div>
          <ErrorBox message={move.error} />
        </div>
      )}

      {c.splittable && (
        <form
          class="inline-form boxed"
          onSubmit={(e) => {
            e.preventDefault();
            split
              .run(() => post<{ part: LabCase }>(`/lab-cases/${c.id}/split`, { units: Number(splitUnits) || null }))
              .then((r) => {
                if (!r) return;
                setSplitUnits("");
                changed();
              });
          }}
        >
          <Field label="Split off units">
            <input type="number" min={1} max={c.units - 1} {...bind(splitUnits, setSplitUnits)} />
          </Field>
          <button type="submit" disabled={split.busy}>
            Split
          </button>
          <ErrorBox message={split.error} />
        </form>
      )}

      {props.owner && c.stage !== "cancelled" && (
        <form
          class="inline-form boxed"
          onSubmit={(e) => {
            e.preventDefault();
            money.run(() => patch(`/lab-cases/${c.id}`, { lab_cost: Number(cost) })).then((r) => {
              if (!r) return;
              setCost("");
              changed();
            });
          }}
        >
          <Field label="What the lab charges (₹)">
            <input type="number" min={0} required placeholder={c.standard_cost != null ? String(c.standard_cost) : ""} {...bind(cost, setCost)} />
          </Field>
          <button type="submit" disabled={money.busy}>
            Save charge
          </button>
          <ErrorBox message={money.error} />
        </form>
      )}
    </div>
  );
}

type LedgerRow = {
  period: string;
  lab_name: string;
  cost: number;
  cases: number;
  unpriced_cases: number;
  unpriced_labels: string[];
  cancelled_cases: number;
  cancelled_cost: number;
  paid: number;
  payments: { id: string; amount: number; paid_on: string | null; invoice_no: string; method: string; note: string }[];
  due: number;
  credit: number;
  state: string;
};
type LedgerMonth = { period: string; label: string; labs: LedgerRow[]; cost: number; paid: number; due: number };
type LedgerAnswer = { months: LedgerMonth[]; total_due: number; labs: string[] };

const STATE_WORDS: Record<string, string> = {
  incomplete: "prices missing",
  nothing: "nothing owed",
  settled: "settled",
  part_paid: "part paid",
  unpaid: "unpaid",
};

function Ledger() {
  const [months, setMonths] = useState("6");
  const ledger = useLoad(() => get<LedgerAnswer>(`/lab-cases/ledger${qs({ months })}`), [months]);
  const rates = useAction();
  const pay = useAction();
  const remove = useAction();
  const [filled, setFilled] = useState("");
  const [form, setForm] = useState({ lab_name: "", period: clinicToday().slice(0, 7), amount: "", method: "bank", invoice_no: "" });
  const set = (k: keyof typeof form) => (v: string) => setForm({ ...form, [k]: v });

  return (
    <div class="single">
      <section class="pane">
        <div class="pane-head">
          <h1>Lab ledger</h1>
          <a href="#/lab">Back to the register</a>
        </div>
        <div class="actions wrap">
          <Field label="Months">
            <select {...bind(months, setMonths, "change")}>
              {["3", "6", "12", "24"].map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
          </Field>
          <button
            type="button"
            disabled={rates.busy}
            onClick={() =>
              rates.run(() => post<{ filled: number; no_standard_rate: number; rate_needs_teeth: number }>("/lab-cases/apply-standard-rates", {})).then((r) => {
                if (!r) return;
                setFilled(`${r.filled} case(s) priced from the standard rates; ${r.no_standard_rate} have none, ${r.rate_needs_teeth} need their teeth.`);
                ledger.reload();
              })
            }
          >
            Apply standard rates
          </button>
          {filled && <Notice>{filled}</Notice>}
        </div>
        <ErrorBox message={rates.error || remove.error} />
        {ledger.loading && !ledger.data && <Loading what="the ledger" />}
        <ErrorBox message={ledger.error} onRetry={ledger.reload} />
        {ledger.data && (
          <p class="total">
            Owed to labs: {inr(ledger.data.total_due)}
            {ledger.data.total_due < 0 && <span class="credit"> (in credit)</span>}
          </p>
        )}
        {ledger.data && ledger.data.months.length === 0 && <Empty>No work sent to a lab in this window.</Empty>}
        {(ledger.data?.months ?? []).map((m) => (
          <div class="ledger-month" key={m.period}>
            <h2>
              {m.label} <span class="muted">· due {inr(m.due)}</span>
            </h2>
            <table class="grid-table">
              <thead>
                <tr>
                  <th>Lab</th>
                  <th class="num">Cases</th>
                  <th class="num">Charges</th>
                  <th class="num">Paid</th>
                  <th class="num">Due</th>
                  <th>State</th>
                  <th>Payments</th>
                </tr>
              </thead>
              <tbody>
                {m.labs.map((r) => (
                  <tr key={r.lab_name}>
                    <td>{r.lab_name || "(no lab named)"}</td>
                    <td class="num">
                      {r.cases}
                      {r.cancelled_cases > 0 && <div class="hint">+{r.cancelled_cases} cancelled ({inr(r.cancelled_cost)})</div>}
                    </td>
                    <td class="num">
                      {inr(r.cost)}
                      {r.unpriced_cases > 0 && <div class="hint">{r.unpriced_cases} unpriced: {r.unpriced_labels.join(", ")}</div>}
                    </td>
                    <td class="num">{inr(r.paid)}</td>
                    <td class="num">{r.credit > 0 ? <span class="credit">{inr(r.credit)} credit</span> : inr(r.due)}</td>
                    <td>
                      <span class={`tag tag-${r.state}`}>{STATE_WORDS[r.state] ?? r.state}</span>
                    </td>
                    <td>
                      {r.payments.map((p) => (
                        <div key={p.id}>
                          {inr(p.amount)} {p.paid_on && `on ${p.paid_on}`} {p.method && `· ${p.method}`}{" "}
                          <button
                            type="button"
                            class="link"
                            disabled={remove.busy}
                            onClick={() => remove.run(() => api("DELETE", `/lab-settlements/${p.id}`)).then((x) => x && ledger.reload())}
                          >
                            Remove
                          </button>
                        </div>
                      ))}
                      <button type="button" class="link" onClick={() => setForm({ ...form, lab_name: r.lab_name, period: r.period, amount: String(Math.max(r.due, 0) || "") })}>
                        Pay…
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        ))}
        <form
          class="inline-form boxed"
          onSubmit={(e) => {
            e.preventDefault();
            pay
              .run(() => post("/lab-settlements", { ...form, amount: Number(form.amount) }))
              .then((r) => {
                if (!r) return;
                setForm({ ...form, amount: "", invoice_no: "" });
                ledger.reload();
              });
          }}
        >
          <Field label="Lab">
            <input list="ledger-labs" required {...bind(form.lab_name, set("lab_name"))} />
          </Field>
          <datalist id="ledger-labs">
            {(ledger.data?.labs ?? []).map((l) => (
              <option value={l} key={l} />
            ))}
          </datalist>
          <Field label="For the month">
            <input type="month" required {...bind(form.period, set("period"))} />
          </Field>
          <Field label="Amount paid (₹)">
            <input type="number" min={1} required {...bind(form.amount, set("amount"))} />
          </Field>
          <Field label="How">
            <input {...bind(form.method, set("method"))} />
          </Field>
          <Field label="Lab's invoice no.">
            <input {...bind(form.invoice_no, set("invoice_no"))} />
          </Field>
          <button type="submit" class="primary" disabled={pay.busy}>
            Record payment to lab
          </button>
          <ErrorBox message={pay.error} />
        </form>
      </section>
    </div>
  );
}
