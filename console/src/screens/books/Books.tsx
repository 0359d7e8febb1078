// The books: the day book (collections, spending, the drawer and its closing),
// expenses, and the stock cupboard with its warnings.
import { useState } from "preact/hooks";
import { get, post, qs } from "../../api";
import { addDays, clinicToday, longDay } from "../../format";
import { go, type Route } from "../../nav";
import { Empty, ErrorBox, Field, Loading, Notice, useAction, useLoad, bind } from "../../ui";
import type { User } from "../../types";
import { inr } from "../money/Plan";

const TABS = [
  { id: "day", label: "Day book" },
  { id: "expenses", label: "Expenses" },
  { id: "stock", label: "Stock" },
];

export function Books({ route, user }: { route: Route; user: User }) {
  const tab = route.params.get("tab") ?? "day";
  return (
    <div class="single">
      <div class="pane-head">
        <h1>Books</h1>
        <nav class="actions" aria-label="Books">
          {TABS.map((t) => (
            <button
              type="button"
              key={t.id}
              class={t.id === tab ? "primary" : ""}
              aria-pressed={t.id === tab}
              onClick={() => go("books", { tab: t.id })}
            >
              {t.label}
            </button>
          ))}
        </nav>
      </div>
      {tab === "day" && <DayBook route={route} user={user} />}
      {tab === "expenses" && <Expenses user={user} />}
      {tab === "stock" && <Stock />}
    </div>
  );
}

type Closing = {
  id: string;
  opening_cash: number;
  cash_in: number;
  cash_out: number;
  expected_cash: number;
  counted_cash: number;
  difference: number;
  deposited: number;
  kept_in_drawer: number;
  note: string;
  closed_by: string;
};
type Expense = {
  id: string;
  spent_on: string;
  category: string;
  category_label: string;
  amount: number;
  method: string;
  paid_to: string;
  note: string;
  entered_by: string;
  voided: boolean;
  void_reason: string;
};
type Day = {
  day: string;
  today: string;
  is_owner: boolean;
  collections: {
    total: number;
    by_method: Record<string, number>;
    items: { payment_id: string; patient_name: string; amount: number; method: string; time: string; received_by: string }[];
  };
  expenses: { total: number; items: Expense[] };
  lab_payments: { total: number; cash: number };
  cash: { opening: number; opening_from: string; in: number; out: number; expected: number; first_closing: boolean };
  closed: Closing | null;
  changed_since_closing: { cash_in: number; cash_out: number; note: string } | null;
  categories: { key: string; label: string }[];
};

const EXPENSE_METHODS = ["cash", "upi", "card", "bank", "cheque"];

// The drawer's difference in words a person says at the counter.
export function drawerWords(difference: number): string {
  if (difference === 0) return "The drawer matches exactly.";
  return difference > 0
    ? `The drawer is ${inr(difference)} over — more cash than the books expect.`
    : `The drawer is ${inr(-difference)} short — less cash than the books expect.`;
}

function DayBook({ route, user }: { route: Route; user: User }) {
  const day = route.params.get("day") ?? clinicToday();
  const data = useLoad(() => get<Day>(`/books/day${qs({ day })}`), [day]);
  const [counted, setCounted] = useState("");
  const [deposited, setDeposited] = useState("0");
  const [opening, setOpening] = useState("");
  const [note, setNote] = useState("");
  const [reason, setReason] = useState("");
  const close = useAction();
  const reopen = useAction();

  if (data.loading && !data.data) return <Loading what="the day book" />;
  if (data.error && !data.data)
    return (
      <>
        <DayPicker day={day} />
        <ErrorBox message={data.error} onRetry={data.reload} />
      </>
    );
  const d = data.data!;
  const openingNow = d.cash.first_closing && opening !== "" ? Number(opening) : d.cash.opening;
  const expected = openingNow + d.cash.in - d.cash.out;
  const difference = counted === "" ? null : Number(counted) - expected;
  return (
    <div class="books-grid">
      <section class="pane">
        <DayPicker day={day} />
        <h2>Collected {inr(d.collections.total)}</h2>
        <dl class="facts">
          {Object.entries(d.collections.by_method).map(([m, n]) => (
            <>
              <dt>{m.replace("_", " ")}</dt>
              <dd class="num">{inr(n)}</dd>
            </>
          ))}
        </dl>
        {d.collections.items.length === 0 ? (
          <Empty>No payments on this day.</Empty>
        ) : (
          <table class="grid-table">
            <tbody>
              {d.collections.items.map((p) => (
                <tr key={p.payment_id}>
                  <td>{p.time}</td>
                  <td>{p.patient_name}</td>
                  <td>{p.method.replace("_", " ")}</td>
                  <td class="num">{inr(p.amount)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        <h3>Spent {inr(d.expenses.total)}</h3>
        {d.expenses.items.length === 0 ? (
          <Empty>No expenses on this day.</Empty>
        ) : (
          <ul class="plain">
            {d.expenses.items.map((e) => (
              <li key={e.id}>
                {inr(e.amount)} · {e.category_label} · {e.method}
                {e.paid_to && ` · ${e.paid_to}`}
              </li>
            ))}
          </ul>
        )}
        {!d.closed && <ExpenseForm day={d.day} categories={d.categories} onAdded={data.reload} />}
      </section>
      <section class="pane drawer" aria-label="Cash drawer">
        <h2>Cash drawer</h2>
        <dl class="sums">
          <dt>Opening cash{d.cash.opening_from && <span class="muted"> (kept on {longDay(d.cash.opening_from)})</span>}</dt>
          <dd>{inr(d.closed ? d.closed.opening_cash : openingNow)}</dd>
          <dt>Cash in</dt>
          <dd>+{inr(d.cash.in)}</dd>
          <dt>Cash out</dt>
          <dd>−{inr(d.cash.out)}</dd>
          <dt class="strong">Expected in the drawer</dt>
          <dd class="strong">{inr(d.closed ? d.closed.expected_cash : expected)}</dd>
        </dl>
        {d.changed_since_closing && (
          <Notice>
            {d.changed_since_closing.note} Cash in changed by {inr(d.changed_since_closing.cash_in)}, cash out by{" "}
            {inr(d.changed_since_closing.cash_out)}.
          </Notice>
        )}
        {d.closed ? (
          <>
            <p class="closed-line">
              Closed by {d.closed.closed_by}: counted {inr(d.closed.counted_cash)}. {drawerWords(d.closed.difference)}
            </p>
            <p>
              Taken out {inr(d.closed.deposited)}; {inr(d.closed.kept_in_drawer)} stays in the drawer for the next day.
              {d.closed.note && <span class="muted"> Note: {d.closed.note}</span>}
            </p>
            {user.role === "owner" && (
              <form
                class="inline-form"
                onSubmit={(e) => {
                  e.preventDefault();
                  reopen.run(() => post("/books/day/reopen", { day: d.day, reason })).then((r) => r && data.reload());
                }}
              >
                <Field label="Reason to reopen">
                  <input required minLength={3} {...bind(reason, setReason)} />
                </Field>
                <button type="submit" disabled={reopen.busy}>
                  Reopen the day
                </button>
                <ErrorBox message={reopen.error} />
              </form>
            )}
          </>
        ) : (
          <form
            class="form"
            onSubmit={(e) => {
              e.preventDefault();
              close
                .run(() =>
                  post("/books/day/close", {
                    day: d.day,
                    counted_cash: Number(counted),
                    deposited: Number(deposited || 0),
                    opening_cash: d.cash.first_closing && opening !== "" ? Number(opening) : null,
                    note,
                  }),
                )
                .then((r) => r && data.reload());
            }}
          >
            {d.cash.first_closing && (
              <Field label="Cash in the drawer when the day began (₹)" hint="Asked once: later days carry it over.">
                <input type="number" min={0} {...bind(opening, setOpening)} />
              </Field>
            )}
            <Field label="Cash counted now (₹)">
              <input type="number" min={0} required {...bind(counted, setCounted)} />
            </Field>
            {difference !== null && <p class={difference === 0 ? "ok-line" : "overdue"}>{drawerWords(difference)}</p>}
            <Field label="Taken out to deposit (₹)">
              <input type="number" min={0} {...bind(deposited, setDeposited)} />
            </Field>
            <Field label="Note" hint={difference ? "Say what happened: a difference needs a note." : undefined}>
              <input maxLength={300} {...bind(note, setNote)} />
            </Field>
            <button type="submit" class="primary" disabled={close.busy}>
              Close the day
            </button>
            <ErrorBox message={close.error} />
          </form>
        )}
      </section>
    </div>
  );
}

function DayPicker({ day }: { day: string }) {
  return (
    <div class="actions">
      <button type="button" onClick={() => go("books", { tab: "day", day: addDays(day, -1) })}>
        ‹ Earlier
      </button>
      <strong>{longDay(day)}</strong>
      {day < clinicToday() && (
        <button type="button" onClick={() => go("books", { tab: "day", day: addDays(day, 1) })}>
          Later ›
        </button>
      )}
    </div>
  );
}

function ExpenseForm(props: { day: string; categories: { key: string; label: string }[]; onAdded: () => void }) {
  const [amount, setAmount] = useState("");
  const [category, setCategory] = useState("other");
  const [method, setMethod] = useState("cash");
  const [paidTo, setPaidTo] = useState("");
  const add = useAction();
  return (
    <form
      class="inline-form boxed"
      onSubmit={(e) => {
        e.preventDefault();
        add
          .run(() =>
            post("/expenses", { spent_on: props.day, amount: Number(amount), category, method, paid_to: paidTo }),
          )
          .then((r) => {
            if (!r) return;
            setAmount("");
            setPaidTo("");
            props.onAdded();
          });
      }}
    >
      <Field label="Spent (₹)">
        <input type="number" min={1} required {...bind(amount, setAmount)} />
      </Field>
      <Field label="On">
        <select {...bind(category, setCategory, "change")}>
          {props.categories.map((c) => (
            <option key={c.key} value={c.key}>
              {c.label}
            </option>
          ))}
        </select>
      </Field>
      <Field label="Paid by">
        <select {...bind(method, setMethod, "change")}>
          {EXPENSE_METHODS.map((m) => (
            <option key={m}>{m}</option>
          ))}
        </select>
      </Field>
      <Field label="Paid to">
        <input maxLength={80} {...bind(paidTo, setPaidTo)} />
      </Field>
      <button type="submit" disabled={add.busy}>
        Add expense
      </button>
      <ErrorBox message={add.error} />
    </form>
  );
}

function Expenses({ user }: { user: User }) {
  const month = clinicToday().slice(0, 7);
  const list = useLoad(
    () => (user.role === "owner" ? get<{ items: Expense[] }>("/expenses") : Promise.resolve({ items: [] as Expense[] })),
    [user.role],
  );
  const summary = useLoad(
    () =>
      user.role === "owner"
        ? get<{ collected: number; expenses: number; lab_payments: number; net: number; by_category: { key: string; label: string; amount: number }[] }>(
            `/expenses/summary${qs({ month })}`,
          )
        : Promise.resolve(null),
    [user.role],
  );
  const voiding = useAction();
  if (user.role !== "owner")
    return <Empty>Expenses for today are added on the day book. The full list is for the owner.</Empty>;
  const s = summary.data;
  return (
    <div class="books-grid">
      <section class="pane">
        <h2>This month</h2>
        {s && (
          <dl class="sums">
            <dt>Collected</dt>
            <dd>{inr(s.collected)}</dd>
            <dt>Spending</dt>
            <dd>−{inr(s.expenses)}</dd>
            <dt>Paid to labs</dt>
            <dd>−{inr(s.lab_payments)}</dd>
            <dt class="strong">Collected less spending</dt>
            <dd class="strong">{inr(s.net)}</dd>
          </dl>
        )}
        {s && s.by_category.length > 0 && (
          <ul class="plain">
            {s.by_category.map((c) => (
              <li key={c.key}>
                {c.label}: {inr(c.amount)}
              </li>
            ))}
          </ul>
        )}
      </section>
      <section class="pane">
        <h2>Expenses</h2>
        {list.loading && !list.data && <Loading what="expenses" />}
        <ErrorBox message={list.error || voiding.error} />
        {list.data && list.data.items.length === 0 && <Empty>Nothing spent yet.</Empty>}
        <table class="grid-table">
          <tbody>
            {list.data?.items.map((e) => (
              <tr key={e.id} class={e.voided ? "struck" : ""}>
                <td>{longDay(e.spent_on)}</td>
                <td>{e.category_label}</td>
                <td>{e.paid_to}</td>
                <td class="num">{inr(e.amount)}</td>
                <td>
                  {e.voided ? (
                    <span class="muted">removed: {e.void_reason}</span>
                  ) : (
                    <button
                      type="button"
                      class="link"
                      onClick={() => {
                        const reason = prompt("Why remove this expense?") ?? "";
                        if (reason) voiding.run(() => post(`/expenses/${e.id}/void`, { reason })).then((r) => r && list.reload());
                      }}
                    >
                      Remove
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </section>
    </div>
  );
}

type StockItem = {
  id: string;
  name: string;
  category_label: string;
  unit: string;
  reorder_level: number;
  on_hand: number;
  low: boolean;
  expired_qty: number;
  expiring_qty: number;
  next_expiry: string | null;
};

function Stock() {
  const [show, setShow] = useState("all");
  const list = useLoad(
    () =>
      get<{ items: StockItem[]; counts: { items: number; low: number; expiring: number; expired: number }; units: string[]; warn_days: number }>(
        `/stock${qs({ show })}`,
      ),
    [show],
  );
  const [name, setName] = useState("");
  const [unit, setUnit] = useState("pcs");
  const [reorder, setReorder] = useState("0");
  const add = useAction();
  const act = useAction();
  const move = (id: string, what: string, body: unknown) =>
    act.run(() => post(`/stock/${id}/${what}`, body)).then((r) => r && list.reload());
  const c = list.data?.counts;
  return (
    <section class="pane">
      <div class="pane-head">
        <h2>Stock</h2>
        {c && (
          <p class="stock-counts">
            {c.items} items ·{" "}
            <button type="button" class={c.low ? "warn-chip" : "link"} onClick={() => setShow("low")}>
              {c.low} running low
            </button>{" "}
            ·{" "}
            <button type="button" class={c.expiring || c.expired ? "warn-chip" : "link"} onClick={() => setShow("expiring")}>
              {c.expiring} expiring within {list.data!.warn_days} days, {c.expired} expired
            </button>{" "}
            · <button type="button" class="link" onClick={() => setShow("all")}>all</button>
          </p>
        )}
      </div>
      <ErrorBox message={list.error || act.error} />
      {list.loading && !list.data && <Loading what="stock" />}
      {list.data && list.data.items.length === 0 && <Empty>Nothing to show here.</Empty>}
      <table class="grid-table">
        <thead>
          <tr>
            <th>Item</th>
            <th class="num">On hand</th>
            <th>Warnings</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {list.data?.items.map((i) => (
            <tr key={i.id}>
              <td>
                {i.name} <span class="muted">· {i.category_label}</span>
              </td>
              <td class="num">
                {i.on_hand} {i.unit}
              </td>
              <td>
                {i.low && <span class="tag tag-unpaid">low (reorder at {i.reorder_level})</span>}
                {i.expired_qty > 0 && <span class="tag tag-no_show">{i.expired_qty} expired</span>}
                {i.expiring_qty > 0 && (
                  <span class="tag tag-queued">
                    {i.expiring_qty} expire by {i.next_expiry && longDay(i.next_expiry)}
                  </span>
                )}
              </td>
              <td class="actions wrap">
                <button
                  type="button"
                  onClick={() => {
                    const qty = Number(prompt(`How many ${i.unit} arrived?`) ?? "");
                    if (qty > 0) move(i.id, "in", { qty });
                  }}
                >
                  Received
                </button>
                <button
                  type="button"
                  onClick={() => {
                    const qty = Number(prompt(`How many ${i.unit} were used?`) ?? "");
                    if (qty > 0) move(i.id, "out", { qty });
                  }}
                >
                  Used
                </button>
                {i.expired_qty > 0 && (
                  <button type="button" class="danger" onClick={() => move(i.id, "expire", {})}>
                    Write off expired
                  </button>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <form
        class="inline-form boxed"
        onSubmit={(e) => {
          e.preventDefault();
          add
            .run(() => post("/stock", { name, unit, reorder_level: Number(reorder || 0) }))
            .then((r) => {
              if (!r) return;
              setName("");
              list.reload();
            });
        }}
      >
        <Field label="New item">
          <input required minLength={2} maxLength={80} {...bind(name, setName)} />
        </Field>
        <Field label="Unit">
          <select {...bind(unit, setUnit, "change")}>
            {(list.data?.units ?? ["pcs"]).map((u) => (
              <option key={u}>{u}</option>
            ))}
          </select>
        </Field>
        <Field label="Reorder at">
          <input type="number" min={0} {...bind(reorder, setReorder)} />
        </Field>
        <button type="submit" disabled={add.busy}>
          Add item
        </button>
        <ErrorBox message={add.error} />
      </form>
    </section>
  );
}
