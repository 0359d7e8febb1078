import { useState } from "preact/hooks";
import { get, post, qs } from "../../api";
import { amount, longDay, rupees, stampDay, when, words } from "../../format";
import { go, type Route } from "../../nav";
import { Empty, ErrorBox, Field, Loading, Notice, PatientPicker, StatusTag, useAction, useLoad, bind } from "../../ui";
import { PayLink } from "../patients/PatientLinks";
import type { Bill, Line, Patient, Quotation, RateItem, User } from "../../types";
import { BillCopies } from "./BillPrint";
import { PlanPanel } from "./Plan";
import { QuotePrint } from "../../sheets/QuotePrint";

const METHODS = [
  { value: "cash", label: "Cash" },
  { value: "upi", label: "UPI" },
  { value: "card", label: "Card" },
  { value: "card_emi", label: "Card EMI" },
  { value: "bank", label: "Bank transfer" },
];

export function Money({ route, user }: { route: Route; user: User }) {
  const patientId = route.params.get("patient") ?? "";
  const visit = route.params.get("visit") ?? "";
  const billId = route.params.get("bill") ?? "";

  if (!patientId)
    return (
      <div class="split">
        <section class="pane list-pane">
          <h1>Bills &amp; payments</h1>
          <PatientPicker autoFocus label="Whose bills?" onPick={(p) => go("money", { patient: p.id })} />
        </section>
        <section class="pane detail-pane">
          <Outstanding />
        </section>
      </div>
    );
  return <PatientMoney key={patientId} patientId={patientId} visit={visit} billId={billId} user={user} />;
}

function Outstanding() {
  const bills = useLoad(() => get<{ items: Bill[]; outstanding: number }>("/bills"), []);
  if (bills.loading && !bills.data) return <Loading what="bills" />;
  if (bills.error) return <ErrorBox message={bills.error} onRetry={bills.reload} />;
  const owing = (bills.data?.items ?? []).filter(
    (b) => b.balance > 0 && b.status !== "voided" && b.status !== "written_off",
  );
  const due = owing.reduce((sum, b) => sum + b.balance, 0);
  return (
    <div>
      <h2>Still to be paid</h2>
      {owing.length === 0 ? (
        <Empty>No bill is waiting for payment.</Empty>
      ) : (
        <>
          <p class="total-line">
            <strong>{rupees(due)}</strong> on {owing.length} bill{owing.length === 1 ? "" : "s"}
          </p>
          <table class="grid-table">
            <thead>
              <tr>
                <th scope="col">Patient</th>
                <th scope="col">Bill</th>
                <th scope="col">Issued</th>
                <th scope="col" class="num">Total</th>
                <th scope="col" class="num">Balance</th>
                <th scope="col">Status</th>
              </tr>
            </thead>
            <tbody>
              {owing.map((b) => (
                <tr key={b.id}>
                  <td>
                    <a href={`#/money?patient=${b.patient_id}&bill=${b.id}`}>{b.patient?.name ?? b.patient_id}</a>
                    {b.patient?.phone && <div class="muted">{b.patient.phone}</div>}
                  </td>
                  <td>{b.id}</td>
                  <td>{longDay(b.issued_at.slice(0, 10))}</td>
                  <td class="num">{rupees(b.total)}</td>
                  <td class="num">{rupees(b.balance)}</td>
                  <td>
                    <StatusTag status={b.status} />
                  </td>
                </tr>
              ))}
            </tbody>
            <tfoot>
              <tr>
                <th scope="row" colSpan={4}>
                  Still to be paid
                </th>
                <td class="num">
                  <strong>{rupees(due)}</strong>
                </td>
                <td />
              </tr>
            </tfoot>
          </table>
        </>
      )}
    </div>
  );
}

type Making = "" | "bill" | "quotation";

function PatientMoney(props: { patientId: string; visit: string; billId: string; user: User }) {
  const patient = useLoad(() => get<Patient>(`/patients/${props.patientId}`), [props.patientId]);
  const quotes = useLoad(
    () => get<{ items: Quotation[] }>(`/quotations${qs({ patient_id: props.patientId })}`).then((r) => r.items),
    [props.patientId],
  );
  const bills = useLoad(
    () => get<{ items: Bill[] }>(`/bills${qs({ patient_id: props.patientId })}`).then((r) => r.items),
    [props.patientId],
  );
  // A quotation is billed once, whatever became of the bill. The list of bills
  // does not name their quotations, so while one is accepted the patient's
  // bills are read whole (a patient has few).
  const accepted = (quotes.data ?? []).some((q) => q.status === "accepted");
  const billIds = (bills.data ?? []).map((b) => b.id).join(",");
  const billed = useLoad(
    () =>
      accepted && billIds
        ? Promise.all(billIds.split(",").map((id) => get<Bill>(`/bills/${id}`)))
        : Promise.resolve([] as Bill[]),
    [accepted, billIds],
  );
  const billedAs = new Map(
    (billed.data ?? []).filter((b) => b.quotation_id).map((b) => [b.quotation_id, b.id] as [string, string]),
  );
  const [making, setMaking] = useState<Making>(props.visit && !props.billId ? "bill" : "");
  const [fromQuote, setFromQuote] = useState<Quotation | null>(null);
  const quoteAction = useAction();

  const openBill = (id: string) => go("money", { patient: props.patientId, bill: id });
  const setQuoteStatus = (q: Quotation, status: string) =>
    quoteAction.run(() => post(`/quotations/${q.id}/status`, { status })).then((r) => r && quotes.reload());

  return (
    <div class="split">
      <section class="pane list-pane">
        <div class="pane-head">
          <h1>{patient.data?.name ?? "Bills"}</h1>
          <button type="button" class="link" onClick={() => go("money")}>
            Another patient
          </button>
        </div>
        <ErrorBox message={patient.error} onRetry={patient.reload} />
        {patient.data && <p class="muted">{patient.data.phone}</p>}
        <div class="actions wrap">
          <button type="button" class="primary" onClick={() => { setFromQuote(null); setMaking("bill"); }}>
            New bill
          </button>
          <button type="button" onClick={() => setMaking("quotation")}>
            New quotation
          </button>
        </div>
        <h2>Bills</h2>
        {bills.loading && !bills.data && <Loading what="bills" />}
        <ErrorBox message={bills.error} onRetry={bills.reload} />
        {bills.data && bills.data.length === 0 && <Empty>No bills yet.</Empty>}
        <ul class="rows">
          {(bills.data ?? []).map((b) => (
            <li key={b.id}>
              <a href={`#/money?patient=${props.patientId}&bill=${b.id}`} class={b.id === props.billId ? "row current" : "row"}>
                <strong>
                  {b.id} · {rupees(b.total)}
                </strong>
                <span class="muted">
                  {longDay(b.issued_at.slice(0, 10))} · balance {rupees(b.balance)} · <StatusTag status={b.status} />
                </span>
              </a>
            </li>
          ))}
        </ul>
        <h2>Quotations</h2>
        {quotes.loading && !quotes.data && <Loading what="quotations" />}
        <ErrorBox message={quotes.error || quoteAction.error} onRetry={quotes.error ? quotes.reload : undefined} />
        {quotes.data && quotes.data.length === 0 && <Empty>No quotations yet.</Empty>}
        <ul class="rows">
          {(quotes.data ?? []).map((q) => (
            <li key={q.id} class="row">
              <strong>
                {q.id} · {rupees(q.total)}
              </strong>
              <span class="muted">
                {longDay(stampDay(q.created_at))} · <StatusTag status={q.status} />
              </span>
              <span class="actions wrap">
                {q.status === "draft" && (
                  <>
                    <button
                      type="button"
                      disabled={quoteAction.busy}
                      onClick={() =>
                        quoteAction.run(() => post(`/quotations/${q.id}/message`)).then((r) => r && quotes.reload())
                      }
                    >
                      Queue on WhatsApp
                    </button>
                    <button type="button" disabled={quoteAction.busy} onClick={() => setQuoteStatus(q, "sent")}>
                      Handed over
                    </button>
                  </>
                )}
                {q.status === "sent" && (
                  <>
                    <button type="button" disabled={quoteAction.busy} onClick={() => setQuoteStatus(q, "accepted")}>
                      Accepted
                    </button>
                    <button type="button" disabled={quoteAction.busy} onClick={() => setQuoteStatus(q, "declined")}>
                      Declined
                    </button>
                  </>
                )}
                {q.status === "accepted" && billedAs.has(q.id) && (
                  <span class="muted">Billed as {billedAs.get(q.id)}</span>
                )}
                {q.status === "accepted" && billed.data && !billedAs.has(q.id) && (
                  <button type="button" onClick={() => { setFromQuote(q); setMaking("bill"); }}>
                    Bill it
                  </button>
                )}
              </span>
              <QuotePrint quotationId={q.id} patientId={q.patient_id} />
            </li>
          ))}
        </ul>
      </section>
      <section class="pane detail-pane">
        {making ? (
          <LinesForm
            key={`${making}${fromQuote?.id ?? ""}`}
            kind={making}
            patientId={props.patientId}
            visit={props.visit}
            fromQuote={fromQuote}
            onCancel={() => setMaking("")}
            onSaved={(id) => {
              setMaking("");
              if (making === "bill") {
                bills.reload();
                quotes.reload();
                openBill(id);
              } else quotes.reload();
            }}
          />
        ) : props.billId ? (
          <BillDetail key={props.billId} id={props.billId} user={props.user} onChanged={bills.reload} />
        ) : (
          <Empty>Open a bill, or make a new bill or quotation.</Empty>
        )}
      </section>
    </div>
  );
}

// Quantities and prices as typed: sent as they are, so a fraction meets the
// API's own refusal rather than a quiet rounding here.
type Draft = { rate_code: string; label: string; treatment_slug: string; qty: number | string; unit_price: number | string };
const num = (v: number | string) => (typeof v === "number" ? v : 0);

function LinesForm(props: {
  kind: "bill" | "quotation";
  patientId: string;
  visit: string;
  fromQuote: Quotation | null;
  onCancel: () => void;
  onSaved: (id: string) => void;
}) {
  const rates = useLoad(() => get<{ version: string; items: RateItem[] }>("/rate-list"), []);
  const [lines, setLines] = useState<Draft[]>([]);
  const [pick, setPick] = useState("");
  const [discount, setDiscount] = useState("0");
  const [notes, setNotes] = useState("");
  const { busy, error, run } = useAction();
  const items = rates.data?.items ?? [];
  const categories = [...new Set(items.map((i) => i.category))];

  const add = () => {
    const item = items.find((i) => i.code === pick);
    if (!item) return;
    setLines([
      ...lines,
      { rate_code: item.code, label: item.label, treatment_slug: item.treatment_slug, qty: 1, unit_price: item.price },
    ]);
    setPick("");
  };
  const setLine = (i: number, change: Partial<Draft>) =>
    setLines(lines.map((l, j) => (j === i ? { ...l, ...change } : l)));
  const subtotal = lines.reduce((n, l) => n + num(l.qty) * num(l.unit_price), 0);
  const off = amount(discount);

  const submit = (e: Event) => {
    e.preventDefault();
    run(async () => {
      const body = {
        patient_id: props.patientId,
        items: lines,
        discount: off,
        notes,
        appointment_id: props.visit,
        ...(props.fromQuote ? { from_quotation: props.fromQuote.id } : {}),
      };
      const made = await post<{ id: string }>(props.kind === "bill" ? "/bills" : "/quotations", body);
      props.onSaved(made.id);
    });
  };

  const title = props.fromQuote
    ? `Bill quotation ${props.fromQuote.id} (${rupees(props.fromQuote.total)})`
    : props.kind === "bill"
      ? "New bill"
      : "New quotation";
  return (
    <form class="form" onSubmit={submit}>
      <h2>{title}</h2>
      {props.visit && <p class="hint">For the visit {props.visit}.</p>}
      {props.fromQuote && <p class="hint">The quotation's lines are billed; add anything done beyond it below.</p>}
      {rates.loading && <Loading what="the rate list" />}
      <ErrorBox message={rates.error} onRetry={rates.reload} />
      <div class="inline-form">
        <Field label="Add from the rate list" wide>
          <select {...bind(pick, setPick, "change")}>
            <option value="">Choose a treatment…</option>
            {categories.map((c) => (
              <optgroup label={c} key={c}>
                {items
                  .filter((i) => i.category === c)
                  .map((i) => (
                    <option value={i.code} key={i.code}>
                      {i.label} — {rupees(i.price)}
                    </option>
                  ))}
              </optgroup>
            ))}
          </select>
        </Field>
        <button type="button" onClick={add} disabled={!pick}>
          Add
        </button>
      </div>
      {lines.length > 0 && (
        <table class="grid-table lines">
          <thead>
            <tr>
              <th>Item</th>
              <th class="num">Qty</th>
              <th class="num">Price (₹)</th>
              <th class="num">Amount</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {lines.map((l, i) => (
              <tr key={i}>
                <td>{l.label}</td>
                <td class="num">
                  <input
                    type="number"
                    min={1}
                    step="any"
                    aria-label={`Quantity of ${l.label}`}
                    value={l.qty}
                    onInput={(e) => setLine(i, { qty: amount((e.target as HTMLInputElement).value) || 1 })}
                  />
                </td>
                <td class="num">
                  <input
                    type="number"
                    min={0}
                    step="any"
                    aria-label={`Price of ${l.label}`}
                    value={l.unit_price}
                    onInput={(e) => setLine(i, { unit_price: amount((e.target as HTMLInputElement).value) })}
                  />
                </td>
                <td class="num">{rupees(num(l.qty) * num(l.unit_price))}</td>
                <td>
                  <button type="button" class="link" onClick={() => setLines(lines.filter((_, j) => j !== i))}>
                    Remove
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div class="fields">
        <Field label="Discount (₹)">
          <input type="number" min={0} step="any" {...bind(discount, setDiscount)} />
        </Field>
        <Field label="Notes" wide>
          <input {...bind(notes, setNotes)} />
        </Field>
      </div>
      {lines.length > 0 && (
        <p class="total">
          Total {rupees(Math.max(0, subtotal - num(off)))}
          {num(off) > 0 && <span class="muted"> (after {rupees(num(off))} discount)</span>}
        </p>
      )}
      <ErrorBox message={error} />
      <div class="actions">
        <button type="submit" class="primary" disabled={busy || (lines.length === 0 && !props.fromQuote)}>
          {busy ? "Saving…" : props.kind === "bill" ? "Issue bill" : "Save quotation"}
        </button>
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function BillDetail(props: { id: string; user: User; onChanged: () => void }) {
  const bill = useLoad(() => get<Bill>(`/bills/${props.id}`), [props.id]);
  const [paid, setPaid] = useState("");
  const [method, setMethod] = useState("cash");
  const [reference, setReference] = useState("");
  const [concession, setConcession] = useState("");
  const [concessionWhy, setConcessionWhy] = useState("");
  const [sentLink, setSentLink] = useState("");
  const pay = useAction();
  const give = useAction();
  const send = useAction();

  if (bill.loading && !bill.data) return <Loading what="the bill" />;
  if (bill.error && !bill.data) return <ErrorBox message={bill.error} onRetry={bill.reload} />;
  const b = bill.data!;
  const open = b.balance > 0 && b.status !== "voided" && b.status !== "written_off";
  const changed = () => {
    bill.reload();
    props.onChanged();
  };

  return (
    <div class="form">
      <div class="pane-head">
        <h2>
          Bill {b.id} <StatusTag status={b.status} />
        </h2>
        <span class="muted">{when(b.issued_at)}</span>
      </div>
      <table class="grid-table lines">
        <thead>
          <tr>
            <th>Item</th>
            <th class="num">Qty</th>
            <th class="num">Price</th>
            <th class="num">Amount</th>
          </tr>
        </thead>
        <tbody>
          {(b.items ?? []).map((l: Line) => (
            <tr key={l.id}>
              <td>
                {l.label || words(l.treatment_slug ?? "")}
                {l.off_list && <span class="tag">off list</span>}
              </td>
              <td class="num">{l.qty}</td>
              <td class="num">{rupees(l.unit_price)}</td>
              <td class="num">{rupees(l.line_total)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <dl class="sums">
        <dt>Subtotal</dt>
        <dd>{rupees(b.subtotal)}</dd>
        {b.discount > 0 && (
          <>
            <dt>Discount</dt>
            <dd>−{rupees(b.discount)}</dd>
          </>
        )}
        <dt>Total</dt>
        <dd>{rupees(b.total)}</dd>
        {b.concession > 0 && (
          <>
            <dt>Concession</dt>
            <dd>−{rupees(b.concession)}</dd>
          </>
        )}
        <dt>Paid</dt>
        <dd>{rupees(b.amount_paid)}</dd>
        <dt class="strong">Balance</dt>
        <dd class="strong">{rupees(b.balance)}</dd>
      </dl>
      {(b.payments ?? []).length > 0 && (
        <>
          <h3>Payments</h3>
          <ul class="plain">
            {b.payments!.map((p) => (
              <li key={p.id}>
                {rupees(p.amount)} by {METHODS.find((m) => m.value === p.method)?.label ?? p.method}
                {p.reference && ` (${p.reference})`} · {when(p.received_at)}
              </li>
            ))}
          </ul>
        </>
      )}
      {(b.concessions ?? []).length > 0 && (
        <>
          <h3>Concessions</h3>
          <ul class="plain">
            {b.concessions!.map((c) => (
              <li key={c.id}>
                {rupees(c.amount)} on {longDay(c.granted_on)} {c.reason && `· ${c.reason}`}
              </li>
            ))}
          </ul>
        </>
      )}
      {open && (
        <form
          class="inline-form boxed"
          onSubmit={(e) => {
            e.preventDefault();
            pay
              .run(() => post(`/bills/${b.id}/payments`, { amount: amount(paid), method, reference }))
              .then((r) => {
                if (!r) return;
                setPaid("");
                setReference("");
                changed();
              });
          }}
        >
          <Field label="Take a payment (₹)">
            <input
              type="number"
              min={1}
              step="any"
              required
              placeholder={String(b.balance)}
              {...bind(paid, setPaid)}
            />
          </Field>
          <Field label="How">
            <select {...bind(method, setMethod, "change")}>
              {METHODS.map((m) => (
                <option value={m.value} key={m.value}>
                  {m.label}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Reference">
            <input value={reference} placeholder="UPI or card ref." onInput={(e) => setReference((e.target as HTMLInputElement).value)} />
          </Field>
          <button type="submit" class="primary" disabled={pay.busy}>
            {pay.busy ? "Saving…" : "Record payment"}
          </button>
          <button type="button" class="link" onClick={() => setPaid(String(b.balance))}>
            Whole balance
          </button>
          <ErrorBox message={pay.error} />
        </form>
      )}
      {open && props.user.role === "owner" && (
        <form
          class="inline-form boxed"
          onSubmit={(e) => {
            e.preventDefault();
            give
              .run(() => post(`/bills/${b.id}/concession`, { amount: amount(concession), reason: concessionWhy }))
              .then((r) => {
                if (!r) return;
                setConcession("");
                setConcessionWhy("");
                changed();
              });
          }}
        >
          <Field label="Concession (₹)">
            <input type="number" min={1} step="any" required {...bind(concession, setConcession)} />
          </Field>
          <Field label="Reason">
            <input {...bind(concessionWhy, setConcessionWhy)} />
          </Field>
          <button type="submit" disabled={give.busy}>
            Give concession
          </button>
          <ErrorBox message={give.error} />
        </form>
      )}
      <PayLink billId={b.id} balance={b.balance} open={open} />
      <PlanPanel billId={b.id} balance={b.balance} open={open} user={props.user} />
      <div class="actions wrap">
        <button
          type="button"
          disabled={send.busy}
          onClick={() =>
            send
              .run(() =>
                post<{ wa_link: string }>(`/bills/${b.id}/message${qs({ kind: open ? "payment_reminder" : "bill_issued" })}`),
              )
              .then((r) => r && setSentLink(r.wa_link))
          }
        >
          {open ? "Queue a payment reminder" : "Queue the bill on WhatsApp"}
        </button>
        {sentLink && (
          <Notice>
            Added to <a href="#/messages">today's messages</a>.
          </Notice>
        )}
      </div>
      <ErrorBox message={send.error} />
      <BillCopies key={`${b.id}-${b.balance}-${b.status}`} bill={b} />
    </div>
  );
}
