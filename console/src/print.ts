// The bill as handed to the patient: one self-contained HTML document (its
// own styles, no scripts, nothing fetched), built only from the bill and the
// letterhead so that printing the same bill again gives the same bytes. The
// server keeps exactly this text as the record copy.
import type { Bill } from "./types";

export interface Letterhead {
  clinic: { name: string; name_hi: string; legal_name: string; address: string; phone: string; email: string; signoff: string };
  patient: { id: string; name: string; phone: string; lang_pref: string };
}

// Whole rupees with Indian grouping: ₹1,23,456; -₹1,500 for a negative.
export function inr(n: number): string {
  const digits = String(Math.abs(Math.trunc(n)));
  let grouped = digits;
  if (digits.length > 3) {
    let head = digits.slice(0, -3);
    const groups: string[] = [];
    while (head.length > 2) {
      groups.unshift(head.slice(-2));
      head = head.slice(0, -2);
    }
    if (head) groups.unshift(head);
    grouped = `${groups.join(",")},${digits.slice(-3)}`;
  }
  return `${n < 0 ? "-" : ""}₹${grouped}`;
}

const esc = (s: string) =>
  s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const MONTHS_HI = ["जन॰", "फ़र॰", "मार्च", "अप्रैल", "मई", "जून", "जुलाई", "अग॰", "सित॰", "अक्टू॰", "नव॰", "दिस॰"];

function day(iso: string | null | undefined, hindi: boolean): string {
  if (!iso) return "";
  const [y, m, d] = iso.slice(0, 10).split("-").map(Number);
  if (!y || !m || !d) return iso;
  return `${d} ${(hindi ? MONTHS_HI : MONTHS)[m - 1]} ${y}`;
}

const WORDS = {
  en: {
    bill: "Bill",
    billNo: "Bill no.",
    date: "Date",
    due: "Due by",
    patient: "Patient",
    item: "Treatment",
    teeth: "Teeth",
    qty: "Qty",
    rate: "Rate",
    amount: "Amount",
    subtotal: "Subtotal",
    discount: "Discount",
    total: "Total",
    concession: "Concession",
    paid: "Paid",
    balance: "Balance due",
    payments: "Payments received",
    voided: "VOIDED",
    thanks: "Thank you. Please keep this bill for your records.",
  },
  hi: {
    bill: "बिल",
    billNo: "बिल नं.",
    date: "दिनांक",
    due: "भुगतान की तारीख़",
    patient: "मरीज़",
    item: "इलाज",
    teeth: "दाँत",
    qty: "संख्या",
    rate: "दर",
    amount: "राशि",
    subtotal: "उप-योग",
    discount: "छूट",
    total: "कुल",
    concession: "रियायत",
    paid: "भुगतान हुआ",
    balance: "बकाया राशि",
    payments: "प्राप्त भुगतान",
    voided: "रद्द",
    thanks: "धन्यवाद। कृपया यह बिल संभाल कर रखें।",
  },
};

const METHOD = { cash: "Cash", upi: "UPI", card: "Card", card_emi: "Card EMI", bank: "Bank transfer" } as Record<string, string>;

const STYLE = `
@page { size: A4; margin: 14mm 14mm 16mm; }
* { box-sizing: border-box; }
body { font-family: "Noto Sans", "Noto Sans Devanagari", Arial, sans-serif; color: #1b2426; font-size: 11pt; margin: 0; }
.sheet { max-width: 180mm; margin: 0 auto; }
.head { display: flex; justify-content: space-between; align-items: flex-start; border-bottom: 2px solid #0f6e6e; padding-bottom: 6pt; }
.clinic h1 { margin: 0; font-size: 18pt; color: #0f6e6e; }
.clinic p { margin: 1pt 0; font-size: 9.5pt; color: #44575a; }
.title { text-align: right; }
.title h2 { margin: 0; font-size: 16pt; letter-spacing: 1pt; }
.title p { margin: 1pt 0; font-size: 9.5pt; }
.void { color: #b3261e; font-weight: 700; font-size: 14pt; }
.to { margin: 10pt 0; }
.to strong { font-size: 12pt; }
table { width: 100%; border-collapse: collapse; margin-top: 6pt; }
th { text-align: left; font-size: 9pt; color: #44575a; border-bottom: 1px solid #9fb3b3; padding: 4pt 4pt; }
td { padding: 5pt 4pt; border-bottom: 1px solid #e1e9e9; vertical-align: top; }
.num { text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }
.sums { margin: 8pt 0 0 auto; width: 70mm; }
.sums td { border: 0; padding: 2pt 4pt; }
.sums .grand td { border-top: 1.5px solid #1b2426; font-weight: 700; font-size: 12pt; }
.payments { margin-top: 12pt; font-size: 9.5pt; }
.payments h3 { font-size: 10pt; margin: 0 0 2pt; }
.foot { margin-top: 18pt; border-top: 1px solid #e1e9e9; padding-top: 6pt; font-size: 9.5pt; color: #44575a; display: flex; justify-content: space-between; }
`;

export function billSheetHtml(bill: Bill, head: Letterhead): string {
  const hindi = head.patient.lang_pref === "hi";
  const w = hindi ? WORDS.hi : WORDS.en;
  const clinicName = hindi && head.clinic.name_hi ? head.clinic.name_hi : head.clinic.name;
  const lines = (bill.items ?? [])
    .map(
      (l: any) => `<tr><td>${esc(l.label || l.treatment_slug || "")}</td><td>${esc(
        ((l.tooth_numbers ?? []) as number[]).join(", "),
      )}</td><td class="num">${l.qty}</td><td class="num">${inr(l.unit_price)}</td><td class="num">${inr(
        l.line_total ?? l.qty * l.unit_price,
      )}</td></tr>`,
    )
    .join("");
  const sum = (label: string, value: string, cls = "") =>
    `<tr${cls ? ` class="${cls}"` : ""}><td>${esc(label)}</td><td class="num">${value}</td></tr>`;
  const sums = [
    sum(w.subtotal, inr(bill.subtotal)),
    bill.discount > 0 ? sum(w.discount, `-${inr(bill.discount)}`) : "",
    sum(w.total, inr(bill.total), "grand"),
    bill.concession > 0 ? sum(w.concession, `-${inr(bill.concession)}`) : "",
    sum(w.paid, inr(bill.amount_paid)),
    sum(w.balance, inr(bill.balance), "grand"),
  ].join("");
  const payments = (bill.payments ?? [])
    .map((p) => `<li>${day(p.received_at, hindi)} · ${esc(METHOD[p.method] ?? p.method)} · ${inr(p.amount)}</li>`)
    .join("");
  const contact = [head.clinic.phone, head.clinic.email].filter(Boolean).map(esc).join(" · ");
  return `<!doctype html>
<html lang="${hindi ? "hi" : "en"}"><head><meta charset="utf-8"><title>${esc(w.bill)} ${esc(bill.id)}</title><style>${STYLE}</style></head>
<body><div class="sheet">
<div class="head"><div class="clinic"><h1>${esc(clinicName)}</h1>${
    hindi && head.clinic.name_hi ? `<p>${esc(head.clinic.name)}</p>` : ""
  }${head.clinic.address ? `<p>${esc(head.clinic.address)}</p>` : ""}${contact ? `<p>${contact}</p>` : ""}</div>
<div class="title"><h2>${esc(w.bill)}</h2><p>${esc(w.billNo)} <strong>${esc(bill.id)}</strong></p><p>${esc(w.date)}: ${day(
    bill.issued_at,
    hindi,
  )}</p>${bill.due_on && bill.balance > 0 ? `<p>${esc(w.due)}: ${day(bill.due_on, hindi)}</p>` : ""}${
    bill.status === "voided" ? `<p class="void">${esc(w.voided)}</p>` : ""
  }</div></div>
<div class="to">${esc(w.patient)}: <strong>${esc(head.patient.name)}</strong>${
    head.patient.phone ? ` · ${esc(head.patient.phone)}` : ""
  }</div>
<table><thead><tr><th>${esc(w.item)}</th><th>${esc(w.teeth)}</th><th class="num">${esc(w.qty)}</th><th class="num">${esc(
    w.rate,
  )}</th><th class="num">${esc(w.amount)}</th></tr></thead><tbody>${lines}</tbody></table>
<table class="sums"><tbody>${sums}</tbody></table>
${payments ? `<div class="payments"><h3>${esc(w.payments)}</h3><ul>${payments}</ul></div>` : ""}
<div class="foot"><span>${esc(w.thanks)}</span><span>${esc(head.clinic.signoff || head.clinic.legal_name || head.clinic.name)}</span></div>
</div></body></html>
`;
}
