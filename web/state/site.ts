// Build settings of the deployment (overridable per build through Vite's env).
const env = (import.meta as { env?: Record<string, string | undefined> }).env ?? {};

/** The product's public web site (help, contact, privacy, terms). */
export const SITE_ADDRESS: string = env.VITE_QUILLORY_SITE_URL || "https://quillory.com";

/** The web app (sign-in, links to passages); its address plus "/api" is the API base. */
export const WEB_APP_ADDRESS: string = env.VITE_QUILLORY_WEB_APP_URL || "https://app.quillory.com";

/** The release server: update manifests under "/companion/<channel>/latest.json". */
export const RELEASE_SERVER_ADDRESS: string = env.VITE_QUILLORY_RELEASE_URL || "https://releases.quillory.app";

/** The analytics service (PostHog capture format) and its project key. */
export const ANALYTICS_ADDRESS: string = env.VITE_QUILLORY_ANALYTICS_URL || "https://analytics.quillory.app";
export const ANALYTICS_PROJECT_KEY: string = env.VITE_QUILLORY_ANALYTICS_KEY || "phc_QuilloryCompanionDesktopAnalyticsKey0000000";

/** Whether this build updates itself; a distribution's package ("off") is updated by the package manager. */
export const SELF_UPDATE: boolean = env.VITE_QUILLORY_SELF_UPDATE !== "off";

/** The web site's host name, as the update failure text names it. */
export const SITE_HOST: string = (() => {
  try {
    return new URL(SITE_ADDRESS).host;
  } catch {
    return SITE_ADDRESS;
  }
})();
