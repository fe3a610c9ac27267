import type { paths } from "./gen/lf_discord_sidecar";
import { type Absent, call } from "./http";

type Get<P extends keyof paths> = NonNullable<paths[P]["get"]>;
type Post<P extends keyof paths> = NonNullable<paths[P]["post"]>;

export async function show(base: string, token: string): Promise<string[]> {
  const done = await call<Post<"/set">>(base, token, "POST", "/set", {
    clientId: "123456789012345678",
    type: "watching",
    details: "Big Buck Bunny",
    positionSeconds: 754.2,
    durationSeconds: 1800,
    buttons: [{ label: "Open the title", url: "https://example.org/titles/1" }],
    statusDisplayType: "details",
    detailsUrl: "https://example.org/titles/1",
  });
  const queued: boolean = done.queued ?? false;
  const status = await call<Get<"/status">>(base, token, "GET", "/status");
  const connected: boolean = status.connected && (status.kept || queued);
  const lastError: string | null = status.lastError;
  // @ts-expect-error: an activity type is one of the listed words
  await call<Post<"/set">>(base, token, "POST", "/set", { clientId: "1", type: "streaming" });
  return connected ? (done.warnings ?? []) : lastError === null ? [] : [lastError];
}

export const statusIsGetOnly: Absent<paths["/status"]["post"]> = true;
