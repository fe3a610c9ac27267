// The transport the three small clients share: one JSON exchange, typed by the operation that
// the generated types describe. `./gen/` holds those types; the test generates it.

export type JsonIn<O> = O extends { requestBody?: { content: { "application/json": infer B } } }
  ? B
  : never;
export type JsonOut<O> = O extends {
  responses: { 200: { content: { "application/json": infer B } } };
}
  ? B
  : never;

// True only for `never`: what the generated types give a method a path is not served with.
export type Absent<T> = [NonNullable<T>] extends [never] ? true : false;

export class Refused extends Error {
  constructor(
    readonly status: number,
    readonly allow: string | null,
    text: string,
  ) {
    super(`${status} ${text}`);
  }
}

export async function call<O>(
  base: string,
  token: string,
  method: "GET" | "POST",
  path: string,
  body?: JsonIn<O>,
): Promise<JsonOut<O>> {
  const headers: Record<string, string> = { "x-lf-token": token };
  if (body !== undefined) headers["content-type"] = "application/json";
  const reply = await fetch(base + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (reply.status !== 200)
    throw new Refused(reply.status, reply.headers.get("allow"), await reply.text());
  return (await reply.json()) as JsonOut<O>;
}
