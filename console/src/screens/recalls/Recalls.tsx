import { useState } from "preact/hooks";
import { get, post } from "../../api";
import { clinicToday, longDay, words } from "../../format";
import { go } from "../../nav";
import { Empty, ErrorBox, Field, Loading, useAction, useLoad, bind } from "../../ui";
import type { Recall } from "../../types";

export function Recalls() {
  const recalls = useLoad(() => get<{ items: Recall[]; urgent: number }>("/recalls"), []);
  const today = clinicToday();
  return (
    <div class="single">
      <div class="pane-head">
        <h1>Recalls due</h1>
        {recalls.data && recalls.data.urgent > 0 && <span class="tag tag-urgent">{recalls.data.urgent} urgent</span>}
      </div>
      <p class="hint">Patients who should come back. Book them a visit, or dismiss the recall with a reason.</p>
      {recalls.loading && !recalls.data && <Loading what="recalls" />}
      <ErrorBox message={recalls.error} onRetry={recalls.reload} />
      {recalls.data && recalls.data.items.length === 0 && <Empty>No recalls are due.</Empty>}
      {recalls.data && recalls.data.items.length > 0 && (
        <table class="grid-table">
          <thead>
            <tr>
              <th>Patient</th>
              <th>Why</th>
              <th>Due</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {recalls.data.items.map((r) => (
              <RecallRow key={r.id} recall={r} overdue={r.due_on < today} onDone={recalls.reload} />
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function RecallRow({ recall: r, overdue, onDone }: { recall: Recall; overdue: boolean; onDone: () => void }) {
  const [dismissing, setDismissing] = useState(false);
  const [reason, setReason] = useState("");
  const { busy, error, run } = useAction();
  return (
    <tr class={r.urgent ? "urgent" : ""}>
      <td>
        <a href={`#/patients?id=${r.patient_id}`}>{r.patient?.name ?? r.patient_id}</a>
        <div class="muted">{r.patient?.phone}</div>
      </td>
      <td>
        {r.reason || words(r.kind)}
        {r.urgent && <span class="tag tag-urgent">urgent</span>}
      </td>
      <td class={overdue ? "overdue" : ""}>{longDay(r.due_on)}</td>
      <td>
        <div class="actions wrap">
          <button type="button" class="primary" onClick={() => go("diary", { patient: r.patient_id, recall: r.id })}>
            Book
          </button>
          <button type="button" aria-expanded={dismissing} onClick={() => setDismissing(!dismissing)}>
            Dismiss…
          </button>
        </div>
        {dismissing && (
          <form
            class="inline-form"
            onSubmit={(e) => {
              e.preventDefault();
              if (reason.trim())
                run(() => post(`/recalls/${r.id}/dismiss`, { reason: reason.trim() })).then((x) => x && onDone());
            }}
          >
            <Field label="Reason">
              <input autoFocus required placeholder="e.g. moved to another city" {...bind(reason, setReason)} />
            </Field>
            <button type="submit" disabled={busy || !reason.trim()}>
              Dismiss recall
            </button>
          </form>
        )}
        <ErrorBox message={error} />
      </td>
    </tr>
  );
}
