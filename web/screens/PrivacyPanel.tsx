// The Privacy section: what leaves the machine, and the policy pages.
import { openInBrowser } from "../state/errors";
import { Button } from "../ui";

export const PRIVACY_HEADING_ID = "settings-privacy";

const LINES = [
  "Scene text you have changed is sent to Quillory over HTTPS so it can be checked against your Story Bible.",
  "Nothing else in the manuscript folder is uploaded.",
  "Logs never contain your prose or your file paths.",
];

const LINKS = [
  { label: "Read the privacy policy", page: "/privacy" },
  { label: "Read the terms of service", page: "/terms" },
];

export function PrivacyPanel() {
  return (
    <section aria-labelledby={PRIVACY_HEADING_ID} className="flex flex-col gap-3 rounded-lg border bg-card p-4 text-card-foreground">
      <h2 id={PRIVACY_HEADING_ID} className="text-base font-semibold">
        Privacy
      </h2>
      <ul className="list-disc space-y-1 pl-5 text-sm">
        {LINES.map((line) => (
          <li key={line}>{line}</li>
        ))}
      </ul>
      <p className="flex flex-wrap items-center gap-1 text-sm">
        {LINKS.map(({ label, page }, i) => (
          <span key={page} className="inline-flex items-center gap-1">
            {i > 0 && <span aria-hidden="true"> · </span>}
            <Button variant="link" size="sm" className="h-auto px-0" onClick={() => openInBrowser(page)}>
              {label}
              <span className="sr-only"> (opens in your browser)</span>
            </Button>
          </span>
        ))}
      </p>
    </section>
  );
}
