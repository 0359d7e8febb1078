// An instalment plan on a bill: made from a count and an interval, shown with
// each instalment's state, reminded one at a time, cancelled.
import { useState } from "preact/hooks";
import { get, post } from "../../api";
import { longDay, clinicToday } from "../../format";
import { ErrorBox, Field, Notice, useAction, useLoad, bind } from "../../ui";
import type { User } from "../../types";

type Instalment = {
  id: string;
  seq: number;
  due_on: string;
  amount: number;
  paid: number;
  state: string;
  part_paid: boolean;
  reminded_at: string;
};
type Plan = {
  id: string;
  amount: number;
  note: string;
  remaining: number;
  instalments: Instalment[];
};

// Whole rupees with Indian grouping: ₹1,50,000.
export function inr(n: number): string {
  const sign = n < 0 ? "-" : "";
  return `${sign}₹${new Intl.NumberFormat("en-IN", { maximumFractionDigits: 0 }).format(Math.abs(n))}`;
}

const STATE_TAG: Record<string, string> = {
  paid: "tag tag-paid",
  overdue: "tag tag-no_show",
  due: "tag tag-queued",
  upcoming: "tag",
};

export function PlanPanel(props: { billId: string; balance: number; open: boolean; user: User }) {
  const plan = useLoad(() => get<{ plan: Plan | null }>(`/bills/${props.billId}/plan`), [props.billId, props.balance]);
  const [count, setCount] = useState("3");
  const [every, setEvery] = useState("month");
  const [first, setFirst] = useState(clinicToday());
  const [sent, setSent] = useState("");
  const make = useAction();
  const act = useAction();

  const p = plan.data?.plan;
  if (!p && !props.open) return null;
  return (
    <section class="boxed plan" aria-label="Instalment plan">
      <h3>Instalment plan</h3>
      {p ? (
        <>
          <table class="grid-table">
            <thead>
              <tr>
                <th>#</th>
                <th>Due</th>
                <th class="num">Amount</th>
                <th class="num">Paid</th>
                <th>State</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {p.instalments.map((i) => (
                <tr key={i.id}>
                  <td>{i.seq}</td>
                  <td>{longDay(i.due_on)}</td>
                  <td class="num">{inr(i.amount)}</td>
                  <td class="num">{i.paid ? inr(i.paid) : "—"}</td>
                  <td>
                    <span class={STATE_TAG[i.state] ?? "tag"}>{i.part_paid ? "part paid" : i.state}</span>
                  </td>
                  <td>
                    {i.state !== "paid" && (
                      <button
                        type="button"
                        class="link"
                        disabled={act.busy}
                        onClick={() =>
                          act.run(() => post(`/instalments/${i.id}/remind`)).then((r) => {
                            if (!r) return;
                            setSent(`Reminder for instalment ${i.seq} added to today's messages.`);
                            plan.reload();
                          })
                        }
                      >
                        Remind
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          <p>
            Still to come: <strong>{inr(p.remaining)}</strong>
            {p.note && <span class="muted"> · {p.note}</span>}
          </p>
          {sent && <Notice>{sent}</Notice>}
          <button
            type="button"
            class="danger"
            disabled={act.busy}
            onClick={() =>
              act.run(() => post(`/plans/${p.id}/cancel`)).then((r) => {
                if (r) plan.reload();
              })
            }
          >
            Cancel plan
          </button>
          <ErrorBox message={act.error} />
        </>
      ) : (
        <form
          class="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            make
              .run(() =>
                post(`/bills/${props.billId}/plan`, { count: Number(count), every, first_due: first }),
              )
              .then((r) => r && plan.reload());
          }}
        >
          <Field label="Instalments">
            <input type="number" min={2} max={24} required {...bind(count, setCount)} />
          </Field>
          <Field label="Every">
            <select {...bind(every, setEvery, "change")}>
              <option value="week">week</option>
              <option value="2weeks">2 weeks</option>
              <option value="month">month</option>
            </select>
          </Field>
          <Field label="First due">
            <input type="date" required {...bind(first, setFirst)} />
          </Field>
          <button type="submit" disabled={make.busy}>
            Split {inr(props.balance)} into instalments
          </button>
          <ErrorBox message={make.error} />
        </form>
      )}
    </section>
  );
}
