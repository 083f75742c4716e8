// Build settings of the deployment (overridable per build through Vite's env).
const env = (import.meta as { env?: Record<string, string | undefined> }).env ?? {};

/** The product's public web site (help, contact, privacy, terms). */
export const SITE_ADDRESS: string = env.VITE_QUILLORY_SITE_URL || "https://quillory.com";

/** The web app (sign-in, links to passages); its address plus "/api" is the API base. */
export const WEB_APP_ADDRESS: string = env.VITE_QUILLORY_WEB_APP_URL || "https://app.quillory.com";
