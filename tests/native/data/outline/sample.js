import express from "express";
export { render } from "./view.js";

export const VERSION = "2.1.0";
export let mode = "dev";
const app = express();
let started;
let attempts = 0;
var legacyFlag = false;
var onExit = () => process.exit(0);

export function start(port) {
  function nested() {}
  class Inner {}
  app.listen(port);
}

function stop() {}

export function* ticks() {
  yield 1;
}

function* counter() {
  yield 2;
}

export class Router {
  #routes = [];
  name = "router";

  constructor(prefix) {
    this.prefix = prefix;
  }

  add(route) {
    this.#routes.push(route);
  }

  #match(path) {
    return this.#routes.find((r) => r.path === path);
  }
}

class Cache {}

const format = (value) => String(value);

app.get("/health", (req, res) => res.send("ok"));
app.post("/items", createItem);
process.on("SIGTERM", stop);

export { stop, format };
