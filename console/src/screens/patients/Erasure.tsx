import { useState } from "preact/hooks";
import { del, get, post, qs } from "../../api";
import { ErrorBox, Field, Loading, bind, useAction, useLoad } from "../../ui";

type Check = {
  patient_id: string;
  already_anonymised: boolean;
  attachments: Record<string, number>;
  can_hard_delete: boolean;
  recommendation: "anonymise" | "delete";
  why: string;
};

const same = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();

// The owner's two ways of removing a patient, each confirmed by typing the
// patient's name: anonymising (identity wiped, history kept) and deleting a
// record made in error (only with nothing attached).
function Options(props: { patient: { id: string; name: string }; onDone: (deleted: boolean) => void }) {
  const check = useLoad(() => get<Check>(`/patients/${props.patient.id}/erasure-check`), [props.patient.id]);
  const [mode, setMode] = useState<"" | "anonymise" | "delete">("");
  const [reason, setReason] = useState("");
  const [typed, setTyped] = useState("");
  const action = useAction();
  if (check.loading && !check.data) return <Loading what="what is attached" />;
  if (check.error && !check.data) return <ErrorBox message={check.error} onRetry={check.reload} />;
  const c = check.data!;
  const attached = Object.entries(c.attachments).filter(([, n]) => n > 0);
  const confirmed = same(typed, props.patient.name) && reason.trim() !== "";
  const submit = async (e: Event) => {
    e.preventDefault();
    const done = await action.run(() =>
      mode === "anonymise"
        ? post(`/patients/${props.patient.id}/anonymise`, { reason, confirm_name: typed })
        : del(`/patients/${props.patient.id}${qs({ reason, confirm_name: typed })}`),
    );
    if (done) props.onDone(mode === "delete");
  };
  return (
    <div class="erasure">
      <p>{c.why}</p>
      {attached.length > 0 && (
        <ul class="attached">
          {attached.map(([k, n]) => (
            <li key={k}>
              {n} {k.replace(/_/g, " ")}
            </li>
          ))}
        </ul>
      )}
      <div class="actions">
        <button type="button" class={c.recommendation === "anonymise" ? "primary" : ""} onClick={() => setMode("anonymise")}>
          Anonymise…
        </button>
        {c.can_hard_delete && (
          <button type="button" class={c.recommendation === "delete" ? "primary danger" : "danger"} onClick={() => setMode("delete")}>
            Delete record…
          </button>
        )}
      </div>
      {mode && (
        <form class="inline-form" onSubmit={submit}>
          <p class="wide">
            {mode === "anonymise"
              ? "The name, phone numbers, e-mail, address, date of birth, weight and medical history are wiped for good; waiting messages are cancelled, recalls dismissed and images deleted. Bills, visits and prescriptions stay under an anonymous label."
              : "The record, its booked visits, messages and recalls are deleted for good."}
          </p>
          <Field label="Reason" wide>
            <input {...bind(reason, setReason)} maxLength={300} required />
          </Field>
          <Field label={`Type the patient's name (${props.patient.name}) to confirm`} wide>
            <input {...bind(typed, setTyped)} autoComplete="off" />
          </Field>
          <ErrorBox message={action.error} />
          <button type="submit" class="danger" disabled={!confirmed || action.busy}>
            {mode === "anonymise" ? "Anonymise this patient" : "Delete this record"}
          </button>
          <button type="button" onClick={() => setMode("")}>
            Cancel
          </button>
        </form>
      )}
    </div>
  );
}

export function ErasurePanel(props: {
  patient: { id: string; name: string; active: boolean };
  onAnonymised: () => void;
  onDeleted: () => void;
}) {
  const [open, setOpen] = useState(false);
  if (!props.patient.active) return <p class="hint">This record has been anonymised.</p>;
  return (
    <section class="erasure-panel" aria-label="Erase or delete">
      {!open ? (
        <button type="button" class="link danger" onClick={() => setOpen(true)}>
          Erase or delete this patient…
        </button>
      ) : (
        <>
          <h3>Erase or delete</h3>
          <Options
            patient={props.patient}
            onDone={(deleted) => (deleted ? props.onDeleted() : props.onAnonymised())}
          />
        </>
      )}
    </section>
  );
}
