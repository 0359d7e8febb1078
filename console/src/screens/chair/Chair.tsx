// The dentist's screen for one patient at one visit: the examination, the
// prescription and the consents, with the medical alerts always in view.
// Reached from the patient record and the diary's visit panel:
// #/chair?patient=PAT-…&visit=APT-…&tab=exam|rx|consent
import { get, qs } from "../../api";
import { ageText } from "../../format";
import { go, type Route } from "../../nav";
import { Empty, ErrorBox, Loading, MedicalAlerts, PatientPicker, useLoad } from "../../ui";
import type { Patient, User } from "../../types";
import { Consents } from "./Consents";
import { Examination } from "./Exam";
import { catalogue, type Exam } from "./model";
import { Prescribing } from "./Prescribe";
import "./chair.css";

const TABS = [
  { id: "exam", label: "Examination" },
  { id: "rx", label: "Prescription" },
  { id: "consent", label: "Consents" },
];

type ChairPatient = Patient & { weight_kg?: number | null; weight_recorded_on?: string | null };

export function Chair({ route, user }: { route: Route; user: User }) {
  const patientId = route.params.get("patient") ?? "";
  const visit = route.params.get("visit") ?? "";
  const tab = TABS.some((t) => t.id === route.params.get("tab")) ? route.params.get("tab")! : "exam";
  if (user.role !== "owner" && user.role !== "dentist")
    return <Empty>The chair's screens are for dentists and the owner.</Empty>;
  if (!patientId)
    return (
      <div class="single">
        <h1>At the chair</h1>
        <PatientPicker autoFocus onPick={(p) => go("chair", { patient: p.id })} />
      </div>
    );
  return <ChairFor key={`${patientId}/${visit}`} patientId={patientId} visit={visit} tab={tab} user={user} />;
}

function ChairFor(props: { patientId: string; visit: string; tab: string; user: User }) {
  const patient = useLoad(() => get<ChairPatient>(`/patients/${props.patientId}`), [props.patientId]);
  const exam = useLoad(
    () => get<Exam>(`/patients/${props.patientId}/exam${qs({ appointment_id: props.visit })}`),
    [props.patientId, props.visit],
  );
  const cat = useLoad(catalogue, []);
  if ((patient.loading && !patient.data) || (exam.loading && !exam.data) || (cat.loading && !cat.data))
    return <Loading what="the patient's chart" />;
  const failed = patient.error || exam.error || cat.error;
  if (failed || !patient.data || !exam.data || !cat.data)
    return (
      <ErrorBox
        message={failed}
        onRetry={() => {
          patient.reload();
          exam.reload();
          cat.reload();
        }}
      />
    );
  const p = patient.data;
  const visitId = props.visit || exam.data.visit?.id || "";
  const params = (tab: string) => ({ patient: p.id, ...(props.visit ? { visit: props.visit } : {}), tab });
  const sex = p.gender === "m" ? "male" : p.gender === "f" ? "female" : "";
  return (
    <div class="single chair">
      <div class="pane-head">
        <div>
          <h1>{p.name}</h1>
          <p class="muted">
            {[
              ageText(p.dob, p.age_today) || "age not recorded",
              sex,
              p.weight_kg != null ? `${p.weight_kg} kg` : "",
              p.lang_pref === "hi" ? "reads Hindi" : "",
            ]
              .filter(Boolean)
              .join(" · ")}
          </p>
        </div>
        <div class="actions">
          <a class="button" href={`#/patients?id=${p.id}`}>
            Patient record
          </a>
        </div>
      </div>
      <MedicalAlerts flags={p.medical_flags} />
      <div class="tabs chair-tabs" role="tablist" aria-label="At the chair">
        {TABS.map((t) => (
          <button key={t.id} type="button" role="tab" aria-selected={props.tab === t.id} onClick={() => go("chair", params(t.id))}>
            {t.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-label={TABS.find((t) => t.id === props.tab)!.label}>
        {props.tab === "exam" && (
          <Examination patient={p} exam={exam.data} catalogue={cat.data} user={props.user} visitId={visitId} onChanged={exam.reload} />
        )}
        {props.tab === "rx" && <Prescribing patient={p} visitId={visitId} today={exam.data.today} />}
        {props.tab === "consent" && <Consents patient={p} visitId={visitId} />}
      </div>
    </div>
  );
}
