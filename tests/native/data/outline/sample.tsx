import { readFile } from "fs/promises";
import type { Config } from "./config";
export { parse, stringify } from "./codec";
export * from "./types";

export const DEFAULT_PORT = 8080;
export const HOST: string = "localhost";
export let retries = 3;
const cache = new Map<string, string>();
const timeout: number = 30;
let counter: number = 0;
let pending;
var legacy = true;
var onReady = () => {};

export interface Options {
  port: number;
  log(message: string): void;
  [key: string]: unknown;
  (input: string): boolean;
  new (config: Config): Options;
}

interface Internal {
  id: string;
}

export type Handler = (req: Request) => Promise<Response>;
type Pair = [string, number];

export enum Level {
  Debug,
  Info = 2,
}

enum Hidden {
  A,
}

export class Server {
  private socket: unknown;
  readonly name = "server";

  constructor(private readonly options: Options) {}

  start(): void {
    function localHelper() {}
  }

  protected stop(): void {}
}

class Worker {}

export function createServer(options: Options): Server {
  return new Server(options);
}

function helper(): number {
  return 1;
}

export function* ids() {
  yield 1;
}

function* sequence() {
  yield 2;
}

export const handler = async () => {
  return retries;
};

const format = (value: number): string => value.toFixed(2);

export namespace Routes {
  export const base = "/api";
}

export declare namespace Ambient {
  function declared(): void;
}

namespace Local {
  export function inner(): void {}
}

declare module "express-extra" {
  export function extra(): void;
}

export function overloaded(x: string): string;
export function overloaded(x: number): number;
export function overloaded(x: unknown): unknown {
  return x;
}

app.get("/users", listUsers);
emitter.on("ready", () => console.log("ready"));

export { helper, format };

export function Greeting(props: { name: string }) {
  return <div className="greeting">Hello {props.name}</div>;
}
