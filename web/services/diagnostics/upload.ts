// The support upload: the checked bundle, with consent, to the account's API.
import { decodeDiagnosticsUpload, type DiagnosticsUploadAnswer } from "../../client/decode/account";
import { readAnswerJson, serviceFetch } from "../../client/fetching";

export type { DiagnosticsUploadAnswer } from "../../client/decode/account";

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
    const failed = () => new Error(`Diagnostics upload failed (${response.status})`);
    if (!response.ok) throw failed();
    try {
      return decodeDiagnosticsUpload(await readAnswerJson(response));
    } catch {
      throw failed();
    }
  }
}
