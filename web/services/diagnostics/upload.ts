// The support upload: the checked bundle, with consent, to the account's API.
import { readAnswerJson, serviceFetch } from "../../client/fetching";

export interface DiagnosticsUploadAnswer {
  reference_id?: string;
  [key: string]: unknown;
}

export class DiagnosticsUploadClient {
  constructor(
    private readonly apiBase: string,
    private readonly accessToken: string,
  ) {}

  /** Fails with "Diagnostics upload failed (<status>)" unless the service answers 2xx with an object. */
  async uploadAccountDiagnostics(body: { bundle: unknown; consent: true }): Promise<DiagnosticsUploadAnswer> {
    const response = await serviceFetch(`${this.apiBase.replace(/\/+$/, "")}/v1/integrations/diagnostics`, {
      method: "POST",
      headers: { Authorization: `Bearer ${this.accessToken}`, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`Diagnostics upload failed (${response.status})`);
    const answer: unknown = await readAnswerJson(response);
    if (typeof answer !== "object" || answer === null || Array.isArray(answer)) {
      throw new Error(`Diagnostics upload failed (${response.status})`);
    }
    return answer as DiagnosticsUploadAnswer;
  }
}
