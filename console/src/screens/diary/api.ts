// The diary's calls to the API, and what it adds to the API's refusals.
import { ApiError, get, qs } from "../../api";
import type { Appointment, DiaryConfig } from "../../types";

export type TreatmentType = { slug: string; label: string };

export const diaryConfig = () => get<DiaryConfig>("/appointments/config");

// The treatment vocabulary comes with the rate list.
export const treatmentTypes = () =>
  get<{ treatment_types?: TreatmentType[] }>("/desktop/ratelist").then((r) => r.treatment_types ?? []);

export const visitsOn = (day: string) =>
  get<{ items: Appointment[] }>(
    `/appointments${qs({ date_from: `${day}T00:00:00`, date_to: `${day}T23:59:59` })}`,
  ).then((r) => r.items);

const VISIT_ID = /\bAPT-[0-9A-Z]{4,}\b/g;

// A clash names the other visit by its id ("Chair 2 is taken by APT-LRDVAE"),
// which means nothing at the desk: the patient's name goes beside it, from
// the visits on screen or else from the day the clash is on.
export async function namingVisits<T>(action: () => Promise<T>, day: string, known: Appointment[]): Promise<T> {
  try {
    return await action();
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    const ids = [...new Set(e.message.match(VISIT_ID) ?? [])];
    if (ids.length === 0) throw e;
    let visits = known;
    if (ids.some((id) => !known.some((a) => a.id === id)))
      visits = await visitsOn(day).then((more) => [...known, ...more], () => known);
    const names: string[] = [];
    for (const id of ids) {
      const name = visits.find((a) => a.id === id)?.patient?.name;
      if (name) names.push(`${id} is ${name}'s visit.`);
    }
    throw names.length ? new ApiError(e.status, `${e.message} ${names.join(" ")}`) : e;
  }
}
