import { useState } from "preact/hooks";
import { get, post, qs } from "../../api";
import { when, words } from "../../format";
import { Empty, ErrorBox, Field, Loading, useAction, useLoad, bind } from "../../ui";

type BookingRequest = {
  id: string;
  requested_for: string;
  alternate_for: string | null;
  treatment_slug: string;
  note: string;
  status: string;
  appointment_id: string;
  decline_reason: string;
  patient: { id: string; name: string; phone: string };
};

// Times patients asked for through their page. Accepting books the visit
// through the diary's own checks; declining tells the patient why.
export function Requests() {
  const [status, setStatus] = useState("pending");
  const list = useLoad(
    () => get<{ items: BookingRequest[]; pending: number }>(`/booking-requests${qs({ status })}`),
    [status],
  );
  return (
    <div class="single">
      <div class="pane-head">
        <h1>Booking requests</h1>
        {list.data && list.data.pending > 0 && <span class="tag tag-urgent">{list.data.pending} waiting</span>}
        <select aria-label="Show" value={status} onChange={(e) => setStatus((e.target as HTMLSelectElement).value)}>
          <option value="pending">Waiting</option>
          <option value="accepted">Accepted</option>
          <option value="declined">Declined</option>
          <option value="withdrawn">Withdrawn</option>
          <option value="">All</option>
        </select>
      </div>
      {list.loading && !list.data && <Loading what="booking requests" />}
      <ErrorBox message={list.error} onRetry={list.reload} />
      {list.data && list.data.items.length === 0 && <Empty>No requests here.</Empty>}
      {list.data &&
        list.data.items.map((r) => <RequestRow key={r.id} request={r} onDone={list.reload} />)}
    </div>
  );
}

function RequestRow({ request: r, onDone }: { request: BookingRequest; onDone: () => void }) {
  const [startsAt, setStartsAt] = useState(r.requested_for.slice(0, 16));
  const [reason, setReason] = useState("");
  const [declining, setDeclining] = useState(false);
  const act = useAction();
  return (
    <article class="boxed request" aria-label={`Request from ${r.patient.name}`}>
      <h3>
        <a href={`#/patients?id=${r.patient.id}`}>{r.patient.name}</a> <span class="muted">{r.patient.phone}</span>
      </h3>
      <p>
        Asked for <strong>{when(r.requested_for)}</strong>
        {r.alternate_for && <> or {when(r.alternate_for)}</>}
        {r.treatment_slug && <> · {words(r.treatment_slug)}</>}
      </p>
      {r.note && <p class="pre">“{r.note}”</p>}
      {r.status === "accepted" && (
        <p>
          Booked: <a href={`#/diary?day=${startsAt.slice(0, 10)}&open=${r.appointment_id}`}>{r.appointment_id}</a>
        </p>
      )}
      {r.status === "declined" && <p class="muted">Declined: {r.decline_reason}</p>}
      {r.status === "pending" && !declining && (
        <form
          class="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            act
              .run(() => post(`/booking-requests/${r.id}/accept`, { starts_at: `${startsAt}:00` }))
              .then((done) => done && onDone());
          }}
        >
          <Field label="Book at">
            <input type="datetime-local" required {...bind(startsAt, setStartsAt)} />
          </Field>
          <button type="submit" class="primary" disabled={act.busy}>
            Accept and book
          </button>
          <button type="button" onClick={() => setDeclining(true)}>
            Decline…
          </button>
        </form>
      )}
      {r.status === "pending" && declining && (
        <form
          class="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            act.run(() => post(`/booking-requests/${r.id}/decline`, { reason })).then((done) => done && onDone());
          }}
        >
          <Field label="Reason the patient will see">
            <input required maxLength={300} {...bind(reason, setReason)} />
          </Field>
          <button type="submit" disabled={act.busy}>
            Decline
          </button>
          <button type="button" class="link" onClick={() => setDeclining(false)}>
            Back
          </button>
        </form>
      )}
      <ErrorBox message={act.error} />
    </article>
  );
}
