import type { components, paths } from "./gen/lf_cast_sidecar";
import { type Absent, Refused, call } from "./http";

type Post<P extends keyof paths> = NonNullable<paths[P]["post"]>;

export async function playFirst(base: string, token: string): Promise<number | null> {
  const { devices } = await call<Post<"/discover">>(base, token, "POST", "/discover", {
    details: true,
  });
  const renderer = devices[0];
  if (renderer === undefined) return null;
  const controlUrl = renderer.controlUrl;
  await call<Post<"/cast">>(base, token, "POST", "/cast", {
    controlUrl,
    url: "http://192.0.2.10:8000/movie.mkv",
    mimeType: "video/x-matroska",
    durationSeconds: 1800,
  });
  // @ts-expect-error: a position is a number of seconds
  await call<Post<"/seek">>(base, token, "POST", "/seek", { controlUrl, position: "95" });
  const status: components["schemas"]["StatusResp"] = await call<Post<"/status">>(
    base, token, "POST", "/status", { controlUrl });
  return status.position;
}

// The cast controller's /status is a POST only: a GET is refused with 405 and its Allow.
export async function statusByGet(base: string, token: string): Promise<string> {
  try {
    await call<never>(base, token, "GET", "/status");
    return "";
  } catch (e) {
    const allow: components["responses"]["MethodNotAllowed"]["headers"]["Allow"] =
      e instanceof Refused && e.allow !== null ? e.allow : "";
    return allow;
  }
}

export const statusIsPostOnly: Absent<paths["/status"]["get"]> = true;
