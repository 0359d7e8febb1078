// What the clinic owes this patient: the lab work in hand and the warranties
// given, each linking to its register.
import { get, qs } from "../../api";
import { ErrorBox, useLoad } from "../../ui";

type Case = {
  id: string;
  label: string;
  tooth_numbers: number[];
  lab_name: string;
  stage: string;
  stage_label: string;
  expected_on_display: string;
  overdue: boolean;
  overdue_days: number | null;
  cancel_reason: string;
};
type Warranty = {
  id: string;
  label: string;
  tooth_numbers: number[];
  starts_on_display: string;
  expires_on_display: string;
  state: string;
  days_left: number | null;
};

export function LabAndWarranties({ patientId }: { patientId: string }) {
  const work = useLoad(
    () =>
      Promise.all([
        get<{ items: Case[] }>(`/lab-cases${qs({ stage: "all", patient_id: patientId })}`),
        get<{ items: Warranty[] }>(`/warranties${qs({ patient_id: patientId })}`),
      ]),
    [patientId],
  );
  if (work.error) return <ErrorBox message={`Lab work and warranties could not be loaded: ${work.error}`} onRetry={work.reload} />;
  if (!work.data) return null;
  const [cases, warranties] = work.data;
  if (cases.items.length === 0 && warranties.items.length === 0) return null;
  return (
    <section aria-label="Lab work and warranties">
      {cases.items.length > 0 && (
        <>
          <h3>Lab work</h3>
          <table class="grid-table">
            <tbody>
              {cases.items.map((c) => (
                <tr key={c.id} class={c.stage === "cancelled" ? "struck" : ""}>
                  <td>
                    <a href={`#/lab?stage=all&case=${c.id}`}>{c.label}</a>
                    {c.tooth_numbers.length > 0 && <span class="muted"> · {c.tooth_numbers.join(", ")}</span>}
                  </td>
                  <td>{c.lab_name || "—"}</td>
                  <td>
                    <span class="tag">{c.stage_label}</span>
                    {c.overdue && <span class="tag tag-no_show">{c.overdue_days} days late</span>}
                  </td>
                  <td>{c.expected_on_display ? `due ${c.expected_on_display}` : ""}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
      {warranties.items.length > 0 && (
        <>
          <h3>Warranties</h3>
          <table class="grid-table">
            <tbody>
              {warranties.items.map((w) => (
                <tr key={w.id} class={w.state === "void" ? "struck" : ""}>
                  <td>
                    <a href="#/warranties">{w.label}</a>
                    {w.tooth_numbers.length > 0 && <span class="muted"> · {w.tooth_numbers.join(", ")}</span>}
                  </td>
                  <td>
                    {w.starts_on_display} – {w.expires_on_display || "—"}
                  </td>
                  <td>
                    <span class={`tag tag-w-${w.state}`}>{w.state.replace("_", " ")}</span>
                    {w.days_left !== null && w.state === "active" && <span class="muted"> {w.days_left} days left</span>}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </section>
  );
}
