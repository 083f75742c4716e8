// Whether a release channel's manifest offers this installation an update:
// channel, a signed build for this platform on the release server, version
// order, a minimum supported version and a staged rollout by install id.
import { sha256Hex } from "../../client/util";
import type { ReleaseChannel } from "../../state/store";
import { RELEASE_SERVER_ADDRESS } from "../../state/site";
import { webDigest } from "../analytics/sanitize";

export const releaseChannels: readonly ReleaseChannel[] = ["stable", "beta"];

const withoutTrailingSlash = (address: string) => address.replace(/\/+$/, "");

export function updateManifestUrl(channel: ReleaseChannel, releaseServer: string = RELEASE_SERVER_ADDRESS): string {
  return `${withoutTrailingSlash(releaseServer)}/companion/${channel}/latest.json`;
}

// ---------------------------------------------------------------- versions

/** "v1.2.3-beta.1+7" gives [1, 2, 3]; pre-release and build parts are ignored. */
export function parseVersion(value: unknown): number[] {
  let text = String(value).trim();
  if (text.startsWith("v") || text.startsWith("V")) text = text.slice(1);
  text = text.split("-", 1)[0].split("+", 1)[0];
  const parts = text.split(".");
  if (!parts.every((p) => /^[0-9]+$/.test(p))) throw new Error(`unparseable version: ${String(value)}`);
  return parts.map(Number);
}

/** -1, 0 or 1; a missing part counts as 0, so 1.2 equals 1.2.0. */
export function compareVersions(a: string | readonly number[], b: string | readonly number[]): -1 | 0 | 1 {
  const x = typeof a === "string" ? parseVersion(a) : a;
  const y = typeof b === "string" ? parseVersion(b) : b;
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

// ---------------------------------------------------------------- rollout

async function sha256Bytes(text: string): Promise<Uint8Array> {
  const subtle = webDigest();
  if (subtle) return new Uint8Array(await subtle.digest("SHA-256", new TextEncoder().encode(text)));
  const hex = sha256Hex(text);
  return Uint8Array.from({ length: 32 }, (_, i) => parseInt(hex.slice(i * 2, i * 2 + 2), 16));
}

/** 0 to 99: the first four bytes of the install id's SHA-256, big-endian, modulo 100. */
export async function rolloutBucket(installId: string): Promise<number> {
  const bytes = await sha256Bytes(installId);
  return new DataView(bytes.buffer, bytes.byteOffset, 4).getUint32(0) % 100;
}

function rolloutPercent(rollout: unknown): number {
  const n = typeof rollout === "number" ? rollout : typeof rollout === "string" && /^\s*[0-9]+(\.[0-9]+)?\s*$/.test(rollout) ? Number(rollout) : NaN;
  if (!Number.isInteger(n) || n < 0 || n > 100) throw new Error(`unparseable rollout: ${String(rollout)}`);
  return n;
}

/** "internal" admits install ids beginning "internal-"; a percentage admits buckets below it. */
export async function isInRollout(rollout: unknown, installId: string): Promise<boolean> {
  if (rollout === "internal") return installId.startsWith("internal-");
  const percent = rolloutPercent(rollout);
  return (await rolloutBucket(installId)) < percent;
}

// ---------------------------------------------------------------- the decision

export type UpdateReason =
  | "malformed_manifest"
  | "channel_mismatch"
  | "no_platform_build"
  | "bad_signature"
  | "untrusted_url"
  | "manifest_not_newer_than_vulnerable_client"
  | "not_newer"
  | "not_in_rollout"
  | "forced_min_version"
  | "available";

export interface UpdateDecision {
  offer: boolean;
  forced: boolean;
  reason: UpdateReason;
}

export interface UpdateClient {
  clientVersion: string;
  clientChannel: ReleaseChannel;
  clientTarget: string;
  installId: string;
}

const none = (reason: UpdateReason): UpdateDecision => ({ offer: false, forced: false, reason });

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

async function decide(manifest: unknown, client: UpdateClient, releaseServer: string): Promise<UpdateDecision> {
  if (!isRecord(manifest)) return none("malformed_manifest");
  if (manifest.channel !== client.clientChannel) return none("channel_mismatch");
  const platforms = manifest.platforms;
  const build = isRecord(platforms) && Object.prototype.hasOwnProperty.call(platforms, client.clientTarget) ? platforms[client.clientTarget] : undefined;
  if (!isRecord(build)) return none("no_platform_build");
  if (typeof build.signature !== "string" || build.signature.trim() === "") return none("bad_signature");
  if (typeof build.url !== "string" || !build.url.startsWith(`${withoutTrailingSlash(releaseServer)}/`)) return none("untrusted_url");

  const offered = parseVersion(manifest.version);
  const current = parseVersion(client.clientVersion);
  const minimum = manifest.minimum_version;
  if (minimum !== undefined && minimum !== null && minimum !== "" && compareVersions(current, parseVersion(minimum)) < 0) {
    if (compareVersions(offered, current) <= 0) return none("manifest_not_newer_than_vulnerable_client");
    return { offer: true, forced: true, reason: "forced_min_version" };
  }
  if (compareVersions(offered, current) <= 0) return none("not_newer");
  const rollout = manifest.rollout ?? "internal";
  return (await isInRollout(rollout, client.installId)) ? { offer: true, forced: false, reason: "available" } : none("not_in_rollout");
}

/** The first rule that applies; an unparseable version or rollout makes the manifest malformed. */
export async function decideUpdateOffer(
  manifest: unknown,
  client: UpdateClient,
  releaseServer: string = RELEASE_SERVER_ADDRESS,
): Promise<UpdateDecision> {
  try {
    return await decide(manifest, client, releaseServer);
  } catch {
    return none("malformed_manifest");
  }
}
