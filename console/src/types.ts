// The shapes the console reads from the API (only the fields it uses).

export type Role = "owner" | "dentist" | "front_desk";

export interface User {
  id: string;
  name: string;
  email: string;
  role: Role;
  must_change_password?: boolean;
}

export interface Patient {
  id: string;
  name: string;
  phone: string;
  alt_phone: string;
  email: string;
  dob: string | null;
  gender: string;
  address: string;
  area: string;
  pincode: string;
  lang_pref: string;
  consent_to_contact: boolean;
  marketing_opt_in: boolean;
  source: string;
  referred_by: string;
  age_today: number | null;
  recall_due_on: string | null;
  active?: boolean;
  medical_flags?: Record<string, unknown>;
  notes?: string;
  duplicate_warning?: { id: string; name: string };
  appointments?: Appointment[];
  messages?: { id: string; template_slug: string; status: string; queued_for: string | null }[];
}

export interface Appointment {
  id: string;
  patient_id: string;
  dentist_id: string;
  chair: number;
  starts_at: string;
  ends_at: string;
  duration_min: number;
  treatment_slug: string;
  status: string;
  notes: string;
  cancelled_reason: string;
  patient?: { id: string; name: string; phone: string; lang_pref: string };
  warnings?: string[];
  confirmation_message_id?: string | null;
}

export interface DiaryConfig {
  open_time: string;
  close_time: string;
  chairs: number;
  dentists: { id: string; name: string }[];
}

export interface Message {
  id: string;
  patient_id: string;
  template_slug: string;
  category: string;
  rendered: string;
  lang_used: string;
  wa_link: string;
  status: string;
  queued_for: string | null;
  opened_at: string | null;
  marked_sent_at: string | null;
  related_type?: string;
  related_id?: string;
  patient: { id: string; name: string; phone: string };
  visit?: { id: string; starts_at: string } | null; // today's list: the visit it is about
}

export interface Template {
  slug: string;
  category: string;
  variables: string[];
  body_en: string;
  body_hi: string;
  active: boolean;
  may_send?: boolean; // listed for a patient: may a one-off message of it go to them
  refusal?: string;
}

export interface RateItem {
  code: string;
  treatment_slug: string;
  category: string;
  label: string;
  labelHi?: string;
  price: number;
}

export interface Line {
  id?: string;
  rate_code?: string;
  label: string;
  treatment_slug?: string;
  qty: number;
  unit_price: number;
  line_total?: number;
  off_list?: boolean;
}

export interface Quotation {
  id: string;
  patient_id: string;
  status: string;
  subtotal: number;
  discount: number;
  total: number;
  valid_until: string | null;
  created_at: string;
  items?: Line[];
}

export interface Bill {
  id: string;
  patient_id: string;
  quotation_id: string;
  subtotal: number;
  discount: number;
  total: number;
  amount_paid: number;
  balance: number;
  status: string;
  due_on: string | null;
  issued_at: string;
  notes: string;
  concession: number;
  items?: Line[];
  payments?: { id: string; amount: number; method: string; reference: string; received_at: string }[];
  concessions?: { id: string; amount: number; reason: string; granted_on: string }[];
  patient?: { id: string; name: string; phone: string } | null; // in lists
}

export interface Recall {
  id: string;
  patient_id: string;
  kind: string;
  reason: string;
  due_on: string;
  status: string;
  urgent: boolean;
  patient?: { id: string; name: string; phone: string };
}

// A staff account as the owner's staff screen reads it.
export interface StaffMember {
  id: string;
  name: string;
  email: string;
  role: Role;
  phone: string;
  qualification: string;
  registration_no: string;
  active: boolean;
  last_login_at: string | null;
  created_at: string | null;
  two_factor: boolean;
  must_change_password: boolean;
  temporary_password?: string;
}

export interface SecondFactorStatus {
  enabled: boolean;
  enrolled_at: string | null;
  recovery_codes_left: number;
  required_by_policy: boolean;
}
