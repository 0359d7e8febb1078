import { useState } from "preact/hooks";
import { ErrorBox, useAction } from "../ui";
import { printHtml, type Paper } from "./sheets";

// A print button with the paper size beside it and the sheet shown as it
// goes to the printer. `build` makes the document; `printed` records the fact
// where the record keeps count (a prescription does).
export function PrintPanel(props: {
  what: string;
  build: (paper: Paper) => Promise<string>;
  printed?: () => Promise<unknown>;
  paper?: Paper;
}) {
  const [paper, setPaper] = useState<Paper>(props.paper ?? "A4");
  const [preview, setPreview] = useState("");
  const act = useAction();
  const go = () =>
    act.run(async () => {
      const html = await props.build(paper);
      setPreview(html);
      printHtml(html);
      if (props.printed) await props.printed();
      return html;
    });
  return (
    <div class="print-panel">
      <div class="actions wrap">
        <button type="button" onClick={go} disabled={act.busy}>
          {act.busy ? "Preparing…" : `Print ${props.what}`}
        </button>
        <span class="tabs" role="radiogroup" aria-label={`Paper for the ${props.what}`}>
          {(["A4", "A5"] as Paper[]).map((p) => (
            <button key={p} type="button" role="radio" aria-checked={paper === p} onClick={() => setPaper(p)}>
              {p}
            </button>
          ))}
        </span>
      </div>
      <ErrorBox message={act.error} />
      {preview && <iframe class="sheet-preview" title={`The ${props.what} as printed`} srcdoc={preview} />}
    </div>
  );
}
