import type { components, paths } from "./gen/lf_ext_sidecar";
import { call } from "./http";

type Poll = NonNullable<paths["/poll"]["post"]>;

export async function newMagnets(base: string, token: string, seen: string[]): Promise<string[]> {
  const reply = await call<Poll>(base, token, "POST", "/poll", {
    feeds: [{ url: "https://example.org/rss", exclude: "CAM", torrentFiles: true }],
    seen,
    report: true,
  });
  const failed: components["schemas"]["FeedReport"][] = (reply.feeds ?? []).filter(
    (f) => f.status === "failed",
  );
  // @ts-expect-error: a report's status is one of its listed words
  const unknown: typeof failed[number]["status"] = "gone";
  void unknown;
  return reply.items.map((item) => item.magnet);
}

// @ts-expect-error: the feed watcher has no /status
export type NoStatus = paths["/status"];
