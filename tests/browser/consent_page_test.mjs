// The patient's consent page on a phone: read the wording, tick, type the
// name, agree; the signed state; used, withdrawn and unknown links in plain
// words; English and Hindi. Nothing about the patient is on the page.
//
//   node tests/browser/consent_page_test.mjs --server build/bin/vellumcrest-server --shots build/screenshots
import assert from "node:assert/strict";
import { api, apiToken, run } from "./harness.mjs";

const PHONE = { width: 360, height: 740 };

run(
  "consent_page",
  async ({ base, page, shot, step }) => {
    const token = await apiToken(base);
    const asha = await api(base, token, "POST", "/patients", { name: "Asha Rao", phone: "9876543210" });
    const ravi = await api(base, token, "POST", "/patients", {
      name: "Ravi Kumar",
      phone: "9876543211",
      lang_pref: "hi",
    });
    const ask = (patient, slug) => api(base, token, "POST", "/consents/request", { patient_id: patient.id, form_slug: slug });
    const rct = await ask(asha, "rct");
    const hindi = await ask(ravi, "extraction");
    const withdrawn = await ask(asha, "photography");
    await api(base, token, "POST", `/consents/${withdrawn.id}/revoke`, { reason: "Patient changed their mind" });

    // Every page must fit the phone's width: nothing to scroll sideways.
    const fitsThePhone = async () => {
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= PHONE.width, `page is ${wide}px wide on a ${PHONE.width}px phone`);
    };
    const status = () => page.locator("#status").innerText();

    await step("the form shows its wording and the clinic, never the patient", async () => {
      await page.goto(rct.sign_url);
      await page.locator("#form").waitFor();
      assert.equal(await page.locator("h1").innerText(), "Consent for root canal treatment");
      assert.equal(await page.locator("#clinic").innerText(), "Smile Dental Care");
      const headings = await page.locator("#wording h2").allInnerTexts();
      assert.ok(headings.includes("WHAT WILL HAPPEN"), `headings: ${headings}`);
      assert.ok(headings.includes("WHAT I HAVE BEEN TOLD ABOUT RISKS"), `headings: ${headings}`);
      assert.ok((await page.locator("#wording li").count()) >= 5, "the risks are listed as points");
      const text = await page.locator("body").innerText();
      assert.ok(!text.includes("Asha") && !text.includes("9876543210"), "the page names the patient");
      await fitsThePhone();
      await shot("01-form");
    });

    await step("signing without ticking or without a name is refused in plain words", async () => {
      await page.locator("#name").fill("Asha Rao");
      await page.locator("#submit").click();
      assert.equal(await page.locator("#error").innerText(), "Please tick the box to show you agree.");
      await page.locator("#agreed").check();
      await page.locator("#name").fill("  A ");
      await page.locator("#submit").click();
      assert.equal(await page.locator("#error").innerText(), "Please type your full name to confirm");
      await page.locator("#submit").scrollIntoViewIfNeeded();
      await shot("02-refused");
      const record = await api(base, token, "GET", `/consents/${rct.id}`);
      assert.equal(record.agreed, false);
    });

    await step("ticking and typing the name signs it once", async () => {
      await page.locator("#name").fill("Asha Rao");
      await page.locator("#submit").click();
      await page.locator("#done").waitFor();
      assert.equal(await page.locator("#signed-name").innerText(), "Asha Rao");
      assert.match(await page.locator("#signed-at").innerText(), /\d{4}/);
      await fitsThePhone();
      await shot("03-signed");
      const record = await api(base, token, "GET", `/consents/${rct.id}`);
      assert.equal(record.agreed, true);
      assert.equal(record.typed_name, "Asha Rao");
      assert.ok(record.user_agent.length > 0);
    });

    await step("a used, a withdrawn, an unknown and a missing link say so plainly", async () => {
      for (const url of [
        rct.sign_url,
        withdrawn.sign_url,
        `${base}/consent/?t=NoSuchToken1234567890`,
        `${base}/consent/`,
      ]) {
        await page.goto(url);
        await page.waitForFunction(() => /no longer valid/.test(document.getElementById("status").textContent));
        assert.ok((await page.locator("#form").isHidden()), url);
      }
      assert.match(await status(), /signed already or withdrawn/);
      await fitsThePhone();
      await shot("04-link-dead");
    });

    await step("a Hindi record is shown in Hindi, and the page can switch its own words", async () => {
      await page.goto(hindi.sign_url);
      await page.locator("#form").waitFor();
      assert.equal(await page.locator("h1").innerText(), "दाँत निकालने के लिए सहमति");
      assert.equal(await page.evaluate(() => document.documentElement.lang), "hi");
      assert.equal(await page.locator("#submit").innerText(), "मैं सहमत हूँ, हस्ताक्षर करें");
      assert.ok((await page.locator("#wording h2").count()) >= 3, "the Hindi sections have headings");
      await fitsThePhone();
      await shot("05-hindi");
      await page.locator("#lang").click();
      assert.equal(await page.locator("#submit").innerText(), "I agree and sign");
      // The wording stays as the clinic froze it.
      assert.equal(await page.locator("h1").innerText(), "दाँत निकालने के लिए सहमति");
      await page.locator("#lang").click();
      await page.locator("#agreed").check();
      await page.locator("#name").fill("रवि कुमार");
      await page.locator("#submit").click();
      await page.locator("#done").waitFor();
      assert.match(await page.locator("#done").innerText(), /धन्यवाद/);
      await shot("06-hindi-signed");
      const record = await api(base, token, "GET", `/consents/${hindi.id}`);
      assert.equal(record.typed_name, "रवि कुमार");
    });
  },
  { viewport: PHONE },
);
