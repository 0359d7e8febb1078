import { get } from "../api";
import type { Patient } from "../types";
import { PrintPanel } from "./PrintPanel";
import { letterhead, quotationHtml, type QuoteSheet } from "./sheets";

// A quotation on the letterhead, in the patient's language.
export function QuotePrint({ quotationId, patientId }: { quotationId: string; patientId: string }) {
  return (
    <details class="quote-print">
      <summary>Print quotation {quotationId}</summary>
      <PrintPanel
        what="quotation"
        build={async (paper) => {
          const [q, p, head] = await Promise.all([
            get<QuoteSheet>(`/quotations/${quotationId}`),
            get<Patient>(`/patients/${patientId}`),
            letterhead(),
          ]);
          return quotationHtml(q, p, head, paper);
        }}
      />
    </details>
  );
}
