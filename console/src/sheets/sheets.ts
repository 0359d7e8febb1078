// Printed documents other than the bill: the prescription with its annexes,
// the quotation, the signed consent and the day list. Each is one
// self-contained HTML document (its own styles, the logo inlined, no script,
// nothing of the console) on the clinic's letterhead, for A4 or A5 paper.
// Hindi is used where the patient reads Hindi; the fonts named render
// Devanagari on Linux (Noto) and Windows (Nirmala UI, Mangal).
import { get } from "../api";
import { inr } from "../print";

export type Paper = "A4" | "A5";

export interface Doctor {
  id: string;
  name: string;
  quals: string;
  reg: string;
  council: string;
  role: string;
  on_letterhead: boolean;
}

export interface ClinicHead {
  name: string;
  name_hi: string;
  legal_name: string;
  tagline: string;
  address: string;
  phone: string;
  phone_display: string;
  email: string;
  website: string;
  logo_url: string;
  logo_version: number;
  doctors: Doctor[];
  logo_data?: string;
}

let headCache: Promise<ClinicHead> | null = null;

// The letterhead as the clinic profile holds it, with the logo as a data
// address so the document needs nothing from the server once built.
export function letterhead(fresh = false): Promise<ClinicHead> {
  if (fresh || !headCache) {
    headCache = get<ClinicHead>("/desktop/profile").then(async (p) => {
      if (!p.logo_url) return p;
      try {
        const r = await fetch(`${p.logo_url}?v=${p.logo_version}`);
        if (!r.ok) return p;
        const blob = await r.blob();
        const data = await new Promise<string>((ok, fail) => {
          const reader = new FileReader();
          reader.onload = () => ok(String(reader.result));
          reader.onerror = () => fail(reader.error);
          reader.readAsDataURL(blob);
        });
        return { ...p, logo_data: data };
      } catch {
        return p; // a letterhead without its logo beats no printout
      }
    });
    headCache.catch(() => (headCache = null));
  }
  return headCache;
}

export const esc = (s: unknown) =>
  String(s ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const MONTHS_HI = ["जन॰", "फ़र॰", "मार्च", "अप्रैल", "मई", "जून", "जुलाई", "अग॰", "सित॰", "अक्टू॰", "नव॰", "दिस॰"];

// "2026-12-16" as "16 Dec 2026" (or in Hindi).
export function paperDay(iso: string | null | undefined, hindi = false): string {
  if (!iso) return "";
  const [y, m, d] = iso.slice(0, 10).split("-").map(Number);
  if (!y || !m || !d) return iso;
  return `${d} ${(hindi ? MONTHS_HI : MONTHS)[m - 1]} ${y}`;
}

// A machine stamp (UTC, no zone) as the clinic's date and time.
export function istStamp(utc: string | null | undefined, hindi = false): string {
  if (!utc) return "";
  const t = new Date(`${utc.slice(0, 19)}Z`);
  if (Number.isNaN(t.getTime())) return utc;
  const ist = new Date(t.getTime() + 330 * 60_000).toISOString();
  return `${paperDay(ist.slice(0, 10), hindi)}, ${clock12(ist.slice(11, 16))}`;
}

// A wall-clock "HH:MM" as "3:05 PM".
export function clock12(hhmm: string): string {
  const [h, m] = hhmm.split(":").map(Number);
  const h12 = h % 12 === 0 ? 12 : h % 12;
  return `${h12}:${String(m).padStart(2, "0")} ${h < 12 ? "AM" : "PM"}`;
}

function style(paper: Paper): string {
  const a5 = paper === "A5";
  return `
@page { size: ${paper}; margin: ${a5 ? "9mm 9mm 10mm" : "14mm 14mm 16mm"}; }
* { box-sizing: border-box; }
html { font-size: ${a5 ? "9pt" : "10.5pt"}; }
body { margin: 0; color: #1b2426; font-family: "Noto Sans", "Noto Sans Devanagari", "Nirmala UI", "Mangal", Arial, sans-serif; line-height: 1.35; }
[lang="hi"], .hi { font-family: "Noto Sans Devanagari", "Noto Sans", "Nirmala UI", "Mangal", sans-serif; }
.head { display: flex; gap: 10pt; align-items: flex-start; border-bottom: 2px solid #0f6e6e; padding-bottom: 5pt; }
.head img { max-height: ${a5 ? "14mm" : "20mm"}; max-width: ${a5 ? "28mm" : "40mm"}; object-fit: contain; }
.clinic { flex: 1; }
.clinic h1 { margin: 0; font-size: 1.6rem; color: #0f6e6e; }
.clinic p { margin: 1pt 0; font-size: 0.88rem; color: #44575a; }
.doctors { text-align: right; font-size: 0.85rem; }
.doctors p { margin: 0 0 3pt; }
.doctors strong { font-size: 0.95rem; }
.title { display: flex; justify-content: space-between; align-items: baseline; margin: 7pt 0 4pt; }
.title h2 { margin: 0; font-size: 1.3rem; letter-spacing: 0.5pt; }
.title p { margin: 0; font-size: 0.9rem; text-align: right; }
.stamp { border: 2px solid #b3261e; color: #b3261e; font-weight: 700; padding: 3pt 6pt; margin: 6pt 0; }
.who { display: flex; flex-wrap: wrap; gap: 2pt 14pt; margin: 4pt 0 6pt; padding: 4pt 0; border-bottom: 1px solid #dfe8e8; }
.who strong { font-size: 1.05rem; }
.label { color: #5b6b6b; }
.box { border: 1px solid #e0b4b0; background: #fdf3f2; padding: 3pt 6pt; margin: 4pt 0; }
.mark { font-size: 0.85rem; color: #8a5a00; }
table { width: 100%; border-collapse: collapse; margin: 4pt 0; }
th { text-align: left; font-size: 0.82rem; color: #44575a; border-bottom: 1px solid #9fb3b3; padding: 3pt; }
td { padding: 4pt 3pt; border-bottom: 1px solid #e1e9e9; vertical-align: top; }
.num { text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }
.rx { font-size: 1.6rem; font-family: Georgia, serif; color: #0f6e6e; margin: 4pt 0 0; }
.small { font-size: 0.82rem; color: #44575a; }
.sign { margin-top: 18pt; display: flex; justify-content: space-between; gap: 20pt; }
.sign div { min-width: 40%; border-top: 1px solid #1b2426; padding-top: 2pt; font-size: 0.88rem; }
.sign .right { text-align: right; }
.sign div:empty { border: 0; }
.annex { break-before: page; }
.annex h2 { font-size: 1.2rem; margin: 6pt 0; }
.annex h3 { font-size: 1rem; margin: 7pt 0 2pt; }
.annex ul { margin: 2pt 0; padding-left: 14pt; }
.annex p { margin: 2pt 0 4pt; }
.body p { margin: 0 0 5pt; white-space: pre-wrap; }
.body h3 { font-size: 0.95rem; margin: 8pt 0 2pt; letter-spacing: 0.3pt; }
.body ul { margin: 0 0 5pt; padding-left: 14pt; }
.foot { margin-top: 12pt; border-top: 1px solid #e1e9e9; padding-top: 4pt; font-size: 0.8rem; color: #5b6b6b; display: flex; justify-content: space-between; gap: 8pt; }
.struck td { text-decoration: line-through; color: #7a8a8a; }
`;
}

function headHtml(h: ClinicHead, hindi: boolean): string {
  const name = hindi && h.name_hi ? h.name_hi : h.name;
  const contact = [h.phone_display || h.phone, h.email, h.website].filter(Boolean).map(esc).join(" · ");
  const doctors = h.doctors
    .filter((d) => d.on_letterhead && d.name)
    .map(
      (d) =>
        `<p><strong>${esc(d.name)}</strong>${d.quals ? `<br>${esc(d.quals)}` : ""}${
          d.role ? `<br>${esc(d.role)}` : ""
        }${d.reg ? `<br>Reg. No. ${esc(d.reg)}${d.council ? ` (${esc(d.council)})` : ""}` : ""}</p>`,
    )
    .join("");
  return `<header class="head">${h.logo_data ? `<img src="${esc(h.logo_data)}" alt="">` : ""}<div class="clinic"><h1${
    hindi && h.name_hi ? ' lang="hi"' : ""
  }>${esc(name)}</h1>${hindi && h.name_hi ? `<p>${esc(h.name)}</p>` : ""}${
    h.tagline ? `<p>${esc(h.tagline)}</p>` : ""
  }${h.address ? `<p>${esc(h.address)}</p>` : ""}${contact ? `<p>${contact}</p>` : ""}</div>${
    doctors ? `<div class="doctors">${doctors}</div>` : ""
  }</header>`;
}

export function page(opts: {
  title: string;
  paper: Paper;
  hindi: boolean;
  head: ClinicHead;
  body: string;
}): string {
  return `<!doctype html>
<html lang="${opts.hindi ? "hi" : "en"}"><head><meta charset="utf-8"><title>${esc(opts.title)}</title><style>${style(
    opts.paper,
  )}</style></head>
<body>${headHtml(opts.head, opts.hindi)}
${opts.body}
</body></html>
`;
}

// ---- the prescription ---------------------------------------------------------

export interface RxLine {
  drug_name: string;
  strength: string;
  form: string;
  dose: string;
  frequency: string;
  duration: string;
  route: string;
  timing: string;
  instructions: string;
  formulary_code: string;
}

export interface Annex {
  kind: string;
  title: string;
  summary?: string;
  sections: { heading: string; items: string[]; text: string }[];
  signature?: string;
  meta?: Record<string, unknown>;
}

export interface Prescription {
  id: string;
  patient_id: string;
  appointment_id: string;
  status: string;
  prescriber: { id: string; name: string; qualification: string; registration_no: string };
  patient: { name: string; age_years: number | null; sex: string; weight_kg: number | null; weight_estimated: boolean };
  chief_complaint: string;
  treatment_advised: string;
  treatment_agreed: string;
  treatment_declined: string;
  refusal_reason: string;
  annexes: Annex[];
  advice: string;
  follow_up_on: string | null;
  allergies_at_issue: string;
  medical_flags_at_issue: Record<string, unknown>;
  valid_days: number;
  lang: string;
  issued_at: string;
  voided_at: string | null;
  void_reason: string;
  printed_count: number;
  items: RxLine[];
}

const RX_WORDS = {
  en: {
    title: "Prescription",
    no: "No.",
    date: "Date",
    valid: (d: number) => `Valid for ${d} days`,
    patient: "Patient",
    age: "Age",
    years: "years",
    sex: "Sex",
    weight: "Weight",
    estimated: "estimated from age, not weighed",
    allergies: "Allergies",
    history: "Medical history",
    complaint: "Complaint",
    advised: "Treatment advised",
    agreed: "Treatment agreed",
    declined: "Declined",
    medicine: "Medicine",
    dose: "Dose",
    when: "When",
    days: "For",
    advice: "Advice",
    follow: "Review on",
    legend: "1-0-1 means morning – afternoon – night. SOS: only when needed.",
    signed: "Signature",
    voided: "VOIDED — not to be dispensed",
    patientSign: "Patient's signature",
    clinicSign: "For the clinic",
    routes: { oral: "", rinse: "rinse", topical: "apply" } as Record<string, string>,
  },
  hi: {
    title: "दवा का पर्चा",
    no: "क्रमांक",
    date: "दिनांक",
    valid: (d: number) => `${d} दिन के लिए मान्य`,
    patient: "मरीज़",
    age: "उम्र",
    years: "वर्ष",
    sex: "लिंग",
    weight: "वज़न",
    estimated: "उम्र से अनुमानित, तौला नहीं गया",
    allergies: "एलर्जी",
    history: "बीमारियाँ",
    complaint: "तकलीफ़",
    advised: "सलाह दिया गया इलाज",
    agreed: "चुना गया इलाज",
    declined: "मना किया",
    medicine: "दवा",
    dose: "ख़ुराक",
    when: "कब",
    days: "कितने दिन",
    advice: "सलाह",
    follow: "दोबारा दिखाएँ",
    legend: "1-0-1 का मतलब सुबह – दोपहर – रात। SOS: ज़रूरत होने पर ही।",
    signed: "हस्ताक्षर",
    voided: "रद्द — यह दवा न दें (VOIDED)",
    patientSign: "मरीज़ के हस्ताक्षर (Patient's signature)",
    clinicSign: "क्लिनिक की ओर से (For the clinic)",
    routes: { oral: "", rinse: "कुल्ला", topical: "लगाएँ" } as Record<string, string>,
  },
};

const SEX = { m: ["Male", "पुरुष"], f: ["Female", "महिला"] } as Record<string, [string, string]>;

function flagOn(v: unknown): boolean {
  if (typeof v === "boolean") return v;
  if (typeof v !== "string") return false;
  const t = v.trim().toLowerCase();
  return t !== "" && t !== "no" && t !== "false" && t !== "0";
}

export function annexHtml(a: Annex, w: typeof RX_WORDS.en, whose = ""): string {
  const hindiTitle = /[\u0900-\u097F]/.test(a.title);
  const sections = a.sections
    .map(
      (s) =>
        `${s.heading ? `<h3>${esc(s.heading)}</h3>` : ""}${
          s.items.length ? `<ul>${s.items.map((i) => `<li>${esc(i)}</li>`).join("")}</ul>` : ""
        }${s.text ? s.text.split(/\n{2,}/).map((p) => `<p>${esc(p)}</p>`).join("") : ""}`,
    )
    .join("");
  const sign =
    a.signature === "both"
      ? `<div class="sign"><div>${esc(w.patientSign)}</div><div class="right">${esc(w.clinicSign)}</div></div>`
      : a.signature === "patient"
        ? `<div class="sign"><div>${esc(w.patientSign)}</div></div>`
        : "";
  return `<section class="annex"${hindiTitle ? ' lang="hi"' : ""}>${whose ? `<p class="small">${esc(whose)}</p>` : ""}<h2>${esc(a.title)}</h2>${
    a.summary ? a.summary.split(/\n{2,}/).map((p) => `<p><strong>${esc(p)}</strong></p>`).join("") : ""
  }${sections}${sign}</section>`;
}

// `labels` names the medical conditions (key → label) for the history line.
export function prescriptionHtml(rx: Prescription, head: ClinicHead, paper: Paper, labels: Record<string, string>): string {
  const hindi = rx.lang === "hi";
  const w = hindi ? RX_WORDS.hi : RX_WORDS.en;
  const p = rx.patient;
  const sex = SEX[(p.sex || "").toLowerCase()]?.[hindi ? 1 : 0] ?? "";
  // Allergy flags go in the allergy box beside the typed allergy text.
  const flagged = Object.entries(rx.medical_flags_at_issue ?? {}).filter(([k, v]) => k !== "allergies" && flagOn(v));
  const allergies = [
    ...flagged.filter(([k]) => k.startsWith("allergy_")).map(([k]) => labels[k] ?? k.replace(/_/g, " ")),
    ...(rx.allergies_at_issue ? [rx.allergies_at_issue] : []),
  ];
  const history = flagged
    .filter(([k]) => !k.startsWith("allergy_"))
    .map(([k, v]) => {
      const label = labels[k] ?? k.replace(/_/g, " ");
      return typeof v === "string" && v.trim().toLowerCase() !== "yes" ? `${label}: ${v.trim()}` : label;
    });
  const lines = rx.items
    .map((l, i) => {
      const route = w.routes[l.route] ?? l.route;
      return `<tr><td class="num">${i + 1}.</td><td><strong>${esc(l.drug_name)}</strong>${
        l.strength ? ` ${esc(l.strength)}` : ""
      }${l.form ? ` <span class="small">(${esc(l.form)})</span>` : ""}${
        l.instructions ? `<div class="small">${esc(l.instructions)}</div>` : ""
      }</td><td>${esc(l.dose)}${route ? ` <span class="small">${esc(route)}</span>` : ""}</td><td>${esc(
        l.frequency,
      )}${l.timing ? `<div class="small">${esc(l.timing)}</div>` : ""}</td><td>${esc(l.duration)}</td></tr>`;
    })
    .join("");
  const fact = (label: string, value: string) => (value ? `<span><span class="label">${esc(label)}:</span> ${value}</span>` : "");
  const weight =
    p.weight_kg !== null && p.weight_kg !== undefined
      ? `${esc(p.weight_kg)} kg${p.weight_estimated ? ` <span class="mark">(${esc(w.estimated)})</span>` : ""}`
      : "";
  const body = `
<div class="title"><h2>${esc(w.title)}</h2><p>${esc(w.no)} <strong>${esc(rx.id)}</strong><br>${esc(w.date)}: ${paperDay(
    rx.issued_at,
    hindi,
  )}, ${clock12(rx.issued_at.slice(11, 16))}<br>${esc(w.valid(rx.valid_days))}</p></div>
${rx.status === "voided" ? `<p class="stamp">${esc(w.voided)}${rx.void_reason ? `: ${esc(rx.void_reason)}` : ""}</p>` : ""}
<div class="who"><span><span class="label">${esc(w.patient)}:</span> <strong>${esc(p.name)}</strong></span>${fact(
    w.age,
    p.age_years !== null && p.age_years !== undefined ? `${p.age_years} ${esc(w.years)}` : "",
  )}${fact(w.sex, esc(sex))}${fact(w.weight, weight)}</div>
${allergies.length ? `<p class="box"><strong>${esc(w.allergies)}:</strong> ${allergies.map(esc).join("; ")}</p>` : ""}
${history.length ? `<p><span class="label">${esc(w.history)}:</span> ${history.map(esc).join(", ")}</p>` : ""}
${rx.chief_complaint ? `<p><span class="label">${esc(w.complaint)}:</span> ${esc(rx.chief_complaint)}</p>` : ""}
${rx.treatment_advised ? `<p><span class="label">${esc(w.advised)}:</span> ${esc(rx.treatment_advised)}</p>` : ""}
${
  rx.treatment_agreed
    ? `<p><span class="label">${esc(w.agreed)}:</span> ${esc(rx.treatment_agreed)}${
        rx.treatment_declined ? ` <span class="small">(${esc(w.declined)}: ${esc(rx.treatment_declined)})</span>` : ""
      }</p>`
    : ""
}
<p class="rx">℞</p>
<table><thead><tr><th></th><th>${esc(w.medicine)}</th><th>${esc(w.dose)}</th><th>${esc(w.when)}</th><th>${esc(
    w.days,
  )}</th></tr></thead><tbody>${lines}</tbody></table>
<p class="small">${esc(w.legend)}</p>
${rx.advice ? `<p><span class="label">${esc(w.advice)}:</span> ${esc(rx.advice)}</p>` : ""}
${rx.follow_up_on ? `<p><span class="label">${esc(w.follow)}:</span> <strong>${paperDay(rx.follow_up_on, hindi)}</strong></p>` : ""}
<div class="sign"><div></div><div class="right"><strong>${esc(rx.prescriber.name)}</strong>${
    rx.prescriber.qualification ? `<br>${esc(rx.prescriber.qualification)}` : ""
  }${rx.prescriber.registration_no ? `<br>Reg. No. ${esc(rx.prescriber.registration_no)}` : ""}</div></div>
${rx.annexes.map((a) => annexHtml(a, w, `${head.name} · ${p.name} · ${rx.id} · ${paperDay(rx.issued_at, hindi)}`)).join("")}`;
  return page({ title: `${w.title} ${rx.id}`, paper, hindi, head, body });
}

// ---- the quotation --------------------------------------------------------------

export interface QuoteLine {
  label: string;
  treatment_slug: string;
  tooth_numbers: number[];
  qty: number;
  unit_price: number;
  line_total: number;
}

export interface QuoteSheet {
  id: string;
  status: string;
  subtotal: number;
  discount: number;
  total: number;
  valid_until: string | null;
  created_at: string;
  items: QuoteLine[];
}

const Q_WORDS = {
  en: {
    title: "Quotation",
    no: "Quotation no.",
    date: "Date",
    valid: "Valid until",
    patient: "Patient",
    item: "Treatment",
    teeth: "Teeth",
    qty: "Qty",
    rate: "Rate",
    amount: "Amount",
    subtotal: "Subtotal",
    discount: "Discount",
    total: "Estimated total",
    note: "This is an estimate of the treatment discussed. The final bill follows the work actually done.",
  },
  hi: {
    title: "इलाज का अनुमानित ख़र्च",
    no: "क्रमांक",
    date: "दिनांक",
    valid: "मान्य तिथि तक",
    patient: "मरीज़",
    item: "इलाज",
    teeth: "दाँत",
    qty: "संख्या",
    rate: "दर",
    amount: "राशि",
    subtotal: "उप-योग",
    discount: "छूट",
    total: "अनुमानित कुल",
    note: "यह बताए गए इलाज का अनुमान है। अंतिम बिल किए गए काम के अनुसार बनेगा।",
  },
};

export function quotationHtml(
  q: QuoteSheet,
  patient: { name: string; phone: string; lang_pref: string },
  head: ClinicHead,
  paper: Paper,
): string {
  const hindi = patient.lang_pref === "hi";
  const w = hindi ? Q_WORDS.hi : Q_WORDS.en;
  const lines = q.items
    .map(
      (l) =>
        `<tr><td>${esc(l.label || l.treatment_slug)}</td><td>${esc((l.tooth_numbers ?? []).join(", "))}</td><td class="num">${
          l.qty
        }</td><td class="num">${inr(l.unit_price)}</td><td class="num">${inr(l.line_total ?? l.qty * l.unit_price)}</td></tr>`,
    )
    .join("");
  const body = `
<div class="title"><h2>${esc(w.title)}</h2><p>${esc(w.no)} <strong>${esc(q.id)}</strong><br>${esc(w.date)}: ${paperDay(
    q.created_at,
    hindi,
  )}${q.valid_until ? `<br>${esc(w.valid)}: <strong>${paperDay(q.valid_until, hindi)}</strong>` : ""}</p></div>
<div class="who"><span><span class="label">${esc(w.patient)}:</span> <strong>${esc(patient.name)}</strong></span>${
    patient.phone ? `<span>${esc(patient.phone)}</span>` : ""
  }</div>
<table><thead><tr><th>${esc(w.item)}</th><th>${esc(w.teeth)}</th><th class="num">${esc(w.qty)}</th><th class="num">${esc(
    w.rate,
  )}</th><th class="num">${esc(w.amount)}</th></tr></thead><tbody>${lines}</tbody></table>
<table style="width:auto;margin-left:auto"><tbody>
<tr><td>${esc(w.subtotal)}</td><td class="num">${inr(q.subtotal)}</td></tr>
${q.discount > 0 ? `<tr><td>${esc(w.discount)}</td><td class="num">-${inr(q.discount)}</td></tr>` : ""}
<tr><td><strong>${esc(w.total)}</strong></td><td class="num"><strong>${inr(q.total)}</strong></td></tr>
</tbody></table>
<p class="foot"><span>${esc(w.note)}</span><span>${esc(head.legal_name || head.name)}</span></p>`;
  return page({ title: `${w.title} ${q.id}`, paper, hindi, head, body });
}

// ---- the signed consent ------------------------------------------------------------

export interface ConsentRecord {
  id: string;
  patient_id: string;
  form_slug: string;
  form_version: number;
  lang: string;
  title: string;
  body: string;
  agreed: boolean;
  typed_name: string;
  agreed_at: string | null;
  ip: string;
  user_agent: string;
  witness_user_id: string;
  revoked_at: string | null;
  revoked_reason: string;
  created_at: string;
}

const C_WORDS = {
  en: {
    record: "Consent record",
    patient: "Patient",
    signed: (name: string, at: string) => `Agreed by the patient, who typed the name “${name}”, on ${at}.`,
    how: (ip: string) => `Signed on the patient's own device through a single-use link${ip ? ` (address ${ip})` : ""}.`,
    notSigned: "NOT YET SIGNED — this is a copy of the wording, not a signed consent.",
    withdrawn: (at: string, why: string) => `WITHDRAWN on ${at}${why ? `: ${why}` : ""}.`,
    version: (v: number) => `Form version ${v}`,
    requested: "Requested",
  },
  hi: {
    record: "सहमति रिकॉर्ड",
    patient: "मरीज़",
    signed: (name: string, at: string) => `मरीज़ ने “${name}” नाम लिखकर ${at} को सहमति दी।`,
    how: (ip: string) => `मरीज़ के अपने फ़ोन पर एक बार चलने वाले लिंक से हस्ताक्षर किया गया${ip ? ` (पता ${ip})` : ""}।`,
    notSigned: "अभी हस्ताक्षर नहीं हुए — यह केवल शब्दों की प्रति है, हस्ताक्षरित सहमति नहीं।",
    withdrawn: (at: string, why: string) => `${at} को वापस ली गई${why ? `: ${why}` : ""}।`,
    version: (v: number) => `फ़ॉर्म संस्करण ${v}`,
    requested: "अनुरोध",
  },
};

// The consent's wording as stored: paragraphs split by a blank line, a
// heading on a line of its own (capitals, or, since Hindi has none, a short
// first line that is not a sentence with text under it), points "• ". The
// signing page reads it by the same rule.
export function consentBodyHtml(text: string): string {
  return text
    .replace(/\r\n/g, "\n")
    .split(/\n\s*\n/)
    .map((para) => {
      let lines = para.split("\n").filter((l) => l.trim() !== "");
      if (!lines.length) return "";
      const out: string[] = [];
      const first = lines[0].trim();
      const capitals = /[A-Z]/.test(first) && first === first.toUpperCase();
      const titled = lines.length > 1 && first.length <= 60 && !/[.।:?!,;]$/.test(first) && !first.startsWith("•");
      if ((capitals || titled) && first.length <= 80) {
        out.push(`<h3>${esc(first)}</h3>`);
        lines = lines.slice(1);
      }
      let points: string[] = [];
      let words: string[] = [];
      const flushPoints = () => {
        if (points.length) out.push(`<ul>${points.map((p) => `<li>${esc(p)}</li>`).join("")}</ul>`);
        points = [];
      };
      const flushWords = () => {
        if (words.length) out.push(`<p>${esc(words.join("\n"))}</p>`);
        words = [];
      };
      for (const line of lines) {
        const point = line.match(/^\s*•\s*(.*)$/);
        if (point) {
          flushWords();
          points.push(point[1]);
        } else {
          flushPoints();
          words.push(line.trim());
        }
      }
      flushWords();
      flushPoints();
      return out.join("");
    })
    .join("");
}

export function consentHtml(c: ConsentRecord, patientName: string, head: ClinicHead, paper: Paper): string {
  const hindi = c.lang === "hi";
  const w = hindi ? C_WORDS.hi : C_WORDS.en;
  const status = c.agreed
    ? `<p class="box"><strong>${esc(w.signed(c.typed_name || "—", istStamp(c.agreed_at, hindi)))}</strong><br>${esc(
        w.how(c.ip),
      )}</p>`
    : `<p class="stamp">${esc(w.notSigned)}</p>`;
  const body = `
<div class="title"><h2>${esc(c.title)}</h2><p>${esc(w.record)} <strong>${esc(c.id)}</strong><br>${esc(
    w.version(c.form_version),
  )}<br>${esc(w.requested)}: ${istStamp(c.created_at, hindi)}</p></div>
<div class="who"><span><span class="label">${esc(w.patient)}:</span> <strong>${esc(patientName)}</strong></span></div>
${c.revoked_at ? `<p class="stamp">${esc(w.withdrawn(istStamp(c.revoked_at, hindi), c.revoked_reason))}</p>` : ""}
<div class="body">${consentBodyHtml(c.body)}</div>
${status}`;
  return page({ title: `${c.title} ${c.id}`, paper, hindi, head, body });
}

// ---- the day list ---------------------------------------------------------------------

export interface DayVisit {
  id: string;
  starts_at: string;
  ends_at: string;
  chair: number;
  status: string;
  treatment_slug: string;
  dentist_id: string;
  notes: string;
  patient?: { name: string; phone: string };
}

export function dayListHtml(
  day: string,
  visits: DayVisit[],
  dentists: Record<string, string>,
  head: ClinicHead,
  paper: Paper,
): string {
  const words = (s: string) => s.replace(/[_-]+/g, " ").replace(/^./, (c) => c.toUpperCase());
  const rows = [...visits]
    .sort((a, b) => a.starts_at.localeCompare(b.starts_at) || a.chair - b.chair)
    .map(
      (v) =>
        `<tr class="${v.status === "cancelled" || v.status === "voided" ? "struck" : ""}"><td class="num">${clock12(
          v.starts_at.slice(11, 16),
        )}–${clock12(v.ends_at.slice(11, 16))}</td><td class="num">${v.chair}</td><td><strong>${esc(
          v.patient?.name ?? "",
        )}</strong><div class="small">${esc(v.patient?.phone ?? "")}</div></td><td>${esc(words(v.treatment_slug))}${
          v.notes ? `<div class="small">${esc(v.notes)}</div>` : ""
        }</td><td>${esc(dentists[v.dentist_id] ?? "")}</td><td>${esc(words(v.status))}</td></tr>`,
    )
    .join("");
  const live = visits.filter((v) => v.status !== "cancelled" && v.status !== "voided").length;
  const body = `
<div class="title"><h2>Day list</h2><p><strong>${esc(paperDay(day))}</strong><br>${live} visit${live === 1 ? "" : "s"}</p></div>
<table><thead><tr><th>Time</th><th>Chair</th><th>Patient</th><th>Treatment</th><th>Dentist</th><th>Status</th></tr></thead><tbody>${
    rows || `<tr><td colspan="6">No visits booked.</td></tr>`
  }</tbody></table>`;
  return page({ title: `Day list ${day}`, paper, hindi: false, head, body });
}

// Prints a document from a hidden frame, so the console itself is not what
// goes to the printer.
export function printHtml(html: string) {
  const frame = document.createElement("iframe");
  frame.setAttribute("aria-hidden", "true");
  frame.style.cssText = "position:fixed;width:0;height:0;border:0;right:0;bottom:0";
  frame.srcdoc = html;
  frame.onload = () => {
    frame.contentWindow?.focus();
    frame.contentWindow?.print();
    setTimeout(() => frame.remove(), 60_000);
  };
  document.body.appendChild(frame);
}
