import { get, patch } from "../../api";
import { clock, longDay, rupees, timeOf, words } from "../../format";
import { go } from "../../nav";
import { Empty, ErrorBox, Loading, StatusTag, useAction, useLoad } from "../../ui";

type TodayVisit = {
  id: string;
  starts_at: string;
  duration_min: number;
  treatment_slug: string;
  status: string;
  patient?: { id: string; name: string; phone: string };
};

type Dashboard = {
  date: string;
  now: string;
  desk: {
    waiting: number;
    in_chair: number;
    done: number;
    collected: number;
    payments: number;
    due_from_today: number;
  };
  today: { appointments: TodayVisit[]; messages_pending: number };
  week: { booked: number; completed: number; no_shows: number; no_show_rate: number | null };
  totals: { patients: number };
};

// The one click that moves a visit along the desk: what comes next for it.
const NEXT: Record<string, { status: string; label: string } | undefined> = {
  scheduled: { status: "arrived", label: "Arrived" },
  confirmed: { status: "arrived", label: "Arrived" },
  arrived: { status: "in_chair", label: "In chair" },
  in_chair: { status: "completed", label: "Done" },
};
const CLOSED = new Set(["completed", "cancelled", "voided", "no_show"]);

function Figure(props: { label: string; value: string | number; hint?: string }) {
  return (
    <div class="figure">
      <span class="figure-value">{props.value}</span>
      <span class="figure-label">{props.label}</span>
      {props.hint && <span class="hint">{props.hint}</span>}
    </div>
  );
}

export function Today() {
  const board = useLoad(() => get<Dashboard>("/dashboard"), []);
  const action = useAction();
  if (board.loading && !board.data) return <Loading what="today" />;
  if (board.error && !board.data) return <ErrorBox message={board.error} onRetry={board.reload} />;
  const d = board.data!;
  const move = (v: TodayVisit, status: string) =>
    action.run(async () => {
      await patch(`/appointments/${v.id}`, { status });
      board.reload();
    });
  return (
    <div class="today">
      <div class="pane-head">
        <h1>Today · {longDay(d.date)}</h1>
        <button type="button" onClick={board.reload} disabled={board.loading}>
          Refresh
        </button>
      </div>
      <section class="figures" aria-label="The desk">
        <Figure label="Waiting" value={d.desk.waiting} />
        <Figure label="In the chair" value={d.desk.in_chair} />
        <Figure label="Done" value={d.desk.done} />
        <Figure
          label="Collected today"
          value={rupees(d.desk.collected)}
          hint={`${d.desk.payments} payment${d.desk.payments === 1 ? "" : "s"}`}
        />
        <Figure label="Owed by today's patients" value={rupees(d.desk.due_from_today)} />
        <Figure
          label="No-shows this week"
          value={d.week.no_show_rate === null ? "—" : `${d.week.no_show_rate}%`}
          hint={`${d.week.no_shows} of ${d.week.booked} booked`}
        />
      </section>
      <div class="today-split">
        <section class="pane" aria-label="Today's visits">
          <h2>Visits</h2>
          <ErrorBox message={action.error} />
          {d.today.appointments.length === 0 ? (
            <Empty>No visits booked for today.</Empty>
          ) : (
            <table class="grid-table">
              <thead>
                <tr>
                  <th>Time</th>
                  <th>Patient</th>
                  <th>Treatment</th>
                  <th>Status</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {d.today.appointments.map((v) => {
                  const next = NEXT[v.status];
                  return (
                    <tr key={v.id}>
                      <td>{clock(timeOf(v.starts_at))}</td>
                      <td>
                        {v.patient ? <a href={`#/patients?id=${v.patient.id}`}>{v.patient.name}</a> : "—"}
                      </td>
                      <td>{words(v.treatment_slug) || "—"}</td>
                      <td>
                        <StatusTag status={v.status} />
                      </td>
                      <td class="actions">
                        {next && (
                          <button
                            type="button"
                            class="primary"
                            disabled={action.busy}
                            aria-label={`${next.label}: ${v.patient?.name ?? v.id}`}
                            onClick={() => move(v, next.status)}
                          >
                            {next.label}
                          </button>
                        )}
                        {!CLOSED.has(v.status) && v.status !== "in_chair" && (
                          <button
                            type="button"
                            disabled={action.busy}
                            aria-label={`No show: ${v.patient?.name ?? v.id}`}
                            onClick={() => move(v, "no_show")}
                          >
                            No show
                          </button>
                        )}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
        </section>
        <section class="pane" aria-label="Messages waiting">
          <h2>Messages</h2>
          <p>
            <strong class="figure-value">{d.today.messages_pending}</strong>{" "}
            {d.today.messages_pending === 1 ? "message is" : "messages are"} waiting to be sent today.
          </p>
          <button type="button" onClick={() => go("messages")}>
            Open today's messages
          </button>
          <p class="hint">
            {d.totals.patients} patients on the register · this week {d.week.completed} seen,{" "}
            {d.week.no_shows} no-shows
          </p>
        </section>
      </div>
    </div>
  );
}
