import { useState } from "preact/hooks";
import { get, post } from "../../api";
import { billSheetHtml, inr, type Letterhead } from "../../print";
import { longDay, stampDay } from "../../format";
import { ErrorBox, Notice, useAction, useLoad } from "../../ui";
import { printHtml } from "../../sheets/sheets";
import type { Bill } from "../../types";

type Copy = {
  id: string;
  created_at: string;
  sha256: string;
  total_at_issue: number;
  paid_at_issue: number;
  balance_at_issue: number;
  status_at_issue: string;
};

// Printing a bill keeps the copy handed over (the exact HTML); a copy can be
// reprinted byte for byte later, whatever has been paid since.
export function BillCopies({ bill }: { bill: Bill }) {
  const copies = useLoad(() => get<{ items: Copy[] }>(`/bills/${bill.id}/documents`).then((r) => r.items), [bill.id]);
  const [preview, setPreview] = useState("");
  const [said, setSaid] = useState("");
  const act = useAction();

  const printNow = () =>
    act
      .run(async () => {
        const head = await get<Letterhead>(`/bills/${bill.id}/sheet`);
        const html = billSheetHtml(bill, head);
        const kept = await post<{ id: string; duplicate: boolean }>(`/bills/${bill.id}/document`, { html });
        setPreview(html);
        setSaid(kept.duplicate ? `Same as copy ${kept.id} already kept.` : `Copy ${kept.id} kept.`);
        printHtml(html);
        return kept;
      })
      .then((r) => r && copies.reload());

  const reprint = (id: string) =>
    act.run(async () => {
      const copy = await get<{ html: string; sha256: string }>(`/bill-documents/${id}`);
      setPreview(copy.html);
      setSaid(`Reprinting copy ${id} exactly as handed over.`);
      printHtml(copy.html);
      return copy;
    });

  return (
    <section class="copies" aria-label="Printed copies">
      <div class="actions wrap">
        <button type="button" onClick={printNow} disabled={act.busy}>
          {act.busy ? "Preparing…" : "Print bill"}
        </button>
        {said && <Notice>{said}</Notice>}
      </div>
      <ErrorBox message={act.error || copies.error} />
      {(copies.data ?? []).length > 0 && (
        <>
          <h3>Copies handed over</h3>
          <ul class="plain">
            {copies.data!.map((c) => (
              <li key={c.id}>
                {c.id} · {longDay(stampDay(c.created_at))} · balance then{" "}
                {inr(c.balance_at_issue)} ({c.status_at_issue}){" "}
                <button type="button" class="link" onClick={() => reprint(c.id)}>
                  Reprint
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      {preview && <iframe class="sheet-preview" title="The bill as printed" srcdoc={preview} />}
    </section>
  );
}
