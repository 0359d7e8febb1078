// What the chair screens read from the API, and the reference data they load
// once per page (the examination catalogue, the condition labels).
import { get } from "../../api";

export type FieldDef = {
  key: string;
  label: string;
  type: "tooth" | "teeth" | "one" | "many" | "num" | "text" | "canals" | "perio" | "steps";
  options?: string[];
  show_if?: { field: string; in: string[] };
  width?: number;
  placeholder?: string;
  required?: boolean;
};

export type FormDef = {
  name: string;
  bespoke: boolean;
  defaults?: Record<string, unknown>;
  fields?: FieldDef[];
  warranty_key?: string;
  follow: [string, number][];
  follow_label?: string;
  [list: string]: unknown;
};

export type Catalogue = {
  permanent: number[];
  primary: number[];
  tooth_conditions: string[];
  soft_site_groups: { name: string; sites: string[] }[];
  lesions: string[];
  durations: string[];
  molar_classes: string[];
  crowding: string[];
  occlusion_extras: string[];
  general: string[];
  habits: { key: string; label: string; group: string }[];
  forms: Record<string, FormDef>;
  form_order: string[];
  default_consultant_roles: string[];
  consultant_for_form: Record<string, string>;
  phases: { n: number; name: string; hint: string }[];
  treatments: { slug: string; label: string }[];
  complaints: string[];
  advice: Record<string, string>;
};

export type Finding = {
  id: string;
  appointment_id: string;
  visit_date: string;
  kind: string;
  site: string;
  teeth: number[];
  condition: string;
  text: string;
  detail: Record<string, unknown>;
  plan: string;
  status: string;
  void_reason: string;
};

export type Procedure = {
  id: string;
  appointment_id: string;
  visit_date: string;
  form: string;
  form_name: string;
  teeth: number[];
  data: Record<string, unknown>;
  summary: string;
  status: string;
  void_reason: string;
};

export type Habit = { id: string; habit: string; label: string; detail: string; recorded_on: string; ended_on: string | null };
export type Consultant = { role: string; name: string; phone: string };
export type Settings = { protocols: Record<string, string[]>; consultants: Consultant[]; is_default_protocols: boolean };

export type Exam = {
  patient_id: string;
  today: string;
  visit: { id: string; starts_at: string; treatment_slug: string; status: string } | null;
  forms: { key: string; reason: string }[];
  findings_today: Finding[];
  findings_carried: Finding[];
  chart: Record<string, { condition: string; plan: string; missing: boolean; date: string }>;
  procedures: Procedure[];
  habits: Habit[];
  habits_stopped: Habit[];
  settings: Settings;
};

let catalogueOnce: Promise<Catalogue> | null = null;
export function catalogue(): Promise<Catalogue> {
  catalogueOnce ??= get<Catalogue>("/exam/catalogue");
  catalogueOnce.catch(() => (catalogueOnce = null));
  return catalogueOnce;
}

export type Condition = { key: string; label: string; group: string; kind: string; hint?: string };
let conditionsOnce: Promise<Condition[]> | null = null;
export function conditionList(): Promise<Condition[]> {
  conditionsOnce ??= get<{ items: Condition[] }>("/medical-conditions").then((r) => r.items);
  conditionsOnce.catch(() => (conditionsOnce = null));
  return conditionsOnce;
}

// A flag counts when ticked, or when its text says something other than no
// (the prescribing rules' test).
export function flagOn(v: unknown): boolean {
  if (typeof v === "boolean") return v;
  if (typeof v !== "string") return false;
  const t = v.trim().toLowerCase();
  return t !== "" && t !== "no" && t !== "false" && t !== "0";
}

// Is the field shown under the values as they stand (defaults included)?
export function shown(f: FieldDef, values: Record<string, unknown>): boolean {
  if (!f.show_if) return true;
  const v = values[f.show_if.field];
  return typeof v === "string" && f.show_if.in.includes(v);
}
