// Outreach in the console: the website's enquiries (hostile text shown as
// text, an enquirer added as a patient), a pasted contact list with its
// refusals line by line, and a broadcast composed with its live preview,
// queued to those who opted in and sent one by one.
//
//   node tests/browser/broadcasts_test.mjs --server build/bin/vellumcrest-server --shots build/screenshots
import assert from "node:assert/strict";
import { OWNER, api, apiToken, run, signIn } from "./harness.mjs";

const HOSTILE = `<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>`;

run("broadcasts", async ({ base, page, context, shot, step }) => {
  const token = await apiToken(base);
  page.on("dialog", (d) => {
    throw new Error(`a dialog opened: ${d.message()}`);
  });

  await step("an enquiry with markup in it arrives from the website", async () => {
    const r = await api(base, "", "POST", "/public/enquiry", {
      name: "Pooja <b>Nair</b>",
      phone: "98450 12345",
      treatment: "teeth-cleaning-scaling",
      preferred: "Evening",
      message: HOSTILE,
      page: "/cleaning",
      consent: true,
    });
    assert.match(r.message, /^Thank you/);
    await api(base, token, "POST", "/patients", { name: "Asha Verma", phone: "9811100001", marketing_opt_in: true });
    await api(base, token, "POST", "/patients", {
      name: "Kiran Joshi",
      phone: "9811100002",
      marketing_opt_in: true,
      lang_pref: "hi",
    });
    await api(base, token, "POST", "/patients", { name: "Bela Shah", phone: "9811100003" });
  });

  await step("sign in", async () => {
    await page.goto(`${base}/console/`);
    await signIn(page);
    await page.getByRole("navigation", { name: "Screens" }).waitFor();
  });

  await step("the enquiry inbox shows the markup as text and adds the enquirer", async () => {
    await page.keyboard.press("Alt+e");
    await page.getByRole("heading", { name: "Website enquiries" }).waitFor();
    const card = page.getByRole("article", { name: /Enquiry from Pooja/ });
    await card.getByText(HOSTILE, { exact: true }).waitFor();
    await card.getByText("Pooja <b>Nair</b>", { exact: true }).waitFor();
    assert.equal(await card.locator("img, script, b").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned ?? 0), 0);
    await card.getByText("Evening").waitFor();
    await shot("01-enquiries");
    await card.getByRole("button", { name: "Add as patient" }).click();
    await card.getByText("Added as a new patient.").waitFor();
    await shot("02-promoted");
    await card.getByRole("button", { name: "Done" }).click();
    await page.getByRole("tab", { name: /^Contacted/ }).click();
    await page.getByRole("article", { name: /Enquiry from Pooja/ }).getByText("Added as a patient.").waitFor();
  });

  await step("a pasted list is imported with its refusals line by line", async () => {
    await page.keyboard.press("Alt+o");
    await page.getByRole("heading", { name: "Broadcasts" }).waitFor();
    await page.getByRole("button", { name: "Import contacts" }).click();
    await page.getByLabel("Contacts", { exact: true }).fill(
      ["Meera Joshi, 98765 43210", "9876543210; Meera J", "022 2345 6789", "Bela S  9811100003"].join("\n"),
    );
    await page.getByLabel("Where the list came from").fill("Old register");
    await page.getByRole("button", { name: "Import", exact: true }).click();
    await page.getByText(/Confirm the basis for contacting/).waitFor();
    await page.getByRole("checkbox", { name: /I confirm these contacts/ }).check();
    await page.getByRole("button", { name: "Import", exact: true }).click();
    const result = page.getByRole("region", { name: "Import result" });
    await result.getByText(/1 new patient, 1 already on the register \(now opted in\), 2 lines refused/).waitFor();
    await result.getByRole("row", { name: /2 9876543210 Same number twice in this paste\./ }).waitFor();
    await result.getByRole("row", { name: /3 022 2345 6789 No usable mobile number on this line\./ }).waitFor();
    await shot("03-import");
  });

  await step("a broadcast composed with its preview in English and Hindi", async () => {
    await page.getByRole("button", { name: "New broadcast" }).click();
    await page.getByLabel("Title (for the clinic, not sent)").fill("Monsoon cleaning");
    await page.getByLabel("Message in English").fill("Dear {name}, cleaning is half price this week.");
    const en = page.getByTestId("preview-en");
    await en.getByText(/^Dear Meera, cleaning is half price this week\./).waitFor();
    assert.match(await en.innerText(), /Reply STOP and we will not send you offers again\.$/);
    await page.getByLabel("Message in Hindi (optional)").fill("प्रिय {name}, इस हफ़्ते सफ़ाई आधे दाम पर।");
    await page.getByTestId("preview-hi").getByText(/^प्रिय Meera, इस हफ़्ते सफ़ाई आधे दाम पर।/).waitFor();
    // Who may not receive offers is shown, with the reason, and cannot be picked.
    await page.getByText("— Has not opted in to promotional messages").first().waitFor();
    const pooja = page.getByRole("checkbox", { name: /Pooja/ });
    assert.equal(await pooja.isDisabled(), true);
    await page.getByRole("button", { name: /^Pick all \d+ shown who may/ }).click();
    await page.getByText("· 4 selected").waitFor(); // Asha, Kiran, Meera and Bela (opted in by the import)
    await shot("04-composer");
    await page.getByRole("button", { name: "Save draft" }).click();
    await page.getByRole("heading", { name: /Monsoon cleaning/ }).waitFor();
  });

  await step("queued to those who opted in and sent one by one", async () => {
    await page.getByRole("button", { name: "Queue messages" }).click();
    await page.getByText("0 sent · 0 skipped · 4 waiting, of 4").waitFor();
    await page.getByText("Next to send · 1 of 4").waitFor();
    await shot("05-queued");
    for (let i = 1; i <= 4; i++) {
      const card = page.locator("article.message-card");
      await page.getByText(`Next to send · ${i} of 4`).waitFor();
      const [popup] = await Promise.all([
        context.waitForEvent("page"),
        card.getByRole("link", { name: "Open in WhatsApp" }).click(),
      ]);
      await popup.close();
      if (i === 2) await shot("06-sending");
      await card.getByRole("button", { name: "Mark sent" }).click();
    }
    await page.getByText("4 sent · 0 skipped · 0 waiting, of 4").waitFor();
    await page.getByText("Every message is sent or skipped.").waitFor();
    await page.getByRole("button", { name: "Close broadcast" }).click();
    await page.getByRole("heading", { name: /Monsoon cleaning/ }).getByText("done").waitFor();
    await shot("07-done");
    const list = await api(base, token, "GET", "/broadcasts");
    const b = list.items[0];
    assert.equal(b.status, "done");
    assert.equal(b.progress.marked_sent, 4);
    const sent = await api(base, token, "GET", `/broadcasts/${b.id}/messages`);
    const kiran = sent.items.find((m) => m.patient.name === "Kiran Joshi");
    assert.equal(kiran.lang_used, "hi");
    assert.ok(!sent.items.some((m) => m.patient.name.startsWith("Pooja")));
  });
});
