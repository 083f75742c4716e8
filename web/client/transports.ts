// The live channel to the service while a session is installed: a server-sent event stream
// read over fetch, a polling pseudo-transport and a WebSocket (kept for other integrations).
import type { TransportName } from "./clientEvents";
import { decodeTransportMessage, type TransportMessage } from "./decode/stream";
import { NetworkError, ResponseTooLargeError, abortErrorFor, clientClosedError } from "./errors";
import { SdkEventEmitter, type EmitArgs, type Listener, type PayloadOf } from "./events";
import { MAX_STREAM_LINE, serviceFetch } from "./fetching";

export { transportMessageTypes, type TransportMessage } from "./decode/stream";

export type ConnectionState = "disconnected" | "connecting" | "connected" | "reconnecting";
export type TokenRefresher = () => Promise<string>;

/** What a transport reports: its opening and closing, its failures and the messages it reads. */
export type TransportEvents = {
  open: undefined;
  close: { code: number; reason: string } | undefined;
  error: Error;
  message: TransportMessage;
  /** A message sent again after a re-authentication (WebSocket). */
  replay: TransportMessage;
};

export interface Transport {
  connect(url?: string, token?: string, refresher?: TokenRefresher, sessionId?: string): Promise<void>;
  disconnect(): void;
  send(message: unknown): void;
  isConnected(): boolean;
  connectionState(): ConnectionState;
  lastReconnectAttempts(): number;
  on<K extends string>(event: K, listener: Listener<PayloadOf<TransportEvents, K>>): void;
  off<K extends string>(event: K, listener: Listener<PayloadOf<TransportEvents, K>>): void;
}

abstract class TransportBase {
  private readonly emitter: SdkEventEmitter<TransportEvents>;

  constructor(label: string) {
    this.emitter = new SdkEventEmitter<TransportEvents>(label);
  }

  on<K extends string>(event: K, listener: Listener<PayloadOf<TransportEvents, K>>): void {
    this.emitter.on(event, listener);
  }

  off<K extends string>(event: K, listener: Listener<PayloadOf<TransportEvents, K>>): void {
    this.emitter.off(event, listener);
  }

  protected emit<K extends keyof TransportEvents & string>(event: K, ...payload: EmitArgs<TransportEvents, K>): void {
    this.emitter.emit(event, ...payload);
  }

  protected removeAllListeners(): void {
    this.emitter.removeAllListeners();
  }
}

export function closeReasonForCode(code?: number): string {
  switch (code) {
    case 1008:
      return "policy_violation";
    case 4000:
      return "auth_failure";
    case 4001:
      return "concurrent_session";
    default:
      return "connection_closed";
  }
}

/** Streams always go to the configured API host, whatever host the service names. */
export function rewriteStreamUrl(serverUrl: string | undefined | null, baseUrl: string): string {
  const server = serverUrl ?? "";
  const base = baseUrl.trim().replace(/\/$/, "").replace(/\/api$/, "");
  let s: URL;
  let b: URL;
  try {
    s = new URL(server);
    b = new URL(base);
  } catch {
    return server;
  }
  const scheme = s.protocol === "ws:" || s.protocol === "wss:" ? (b.protocol === "https:" ? "wss:" : "ws:") : b.protocol;
  return `${scheme}//${b.host}${s.pathname}${s.search}`;
}

export function supportsSSE(): boolean {
  return (
    typeof fetch === "function" &&
    typeof ReadableStream !== "undefined" &&
    typeof TextDecoder !== "undefined" &&
    typeof Response !== "undefined" &&
    "body" in Response.prototype
  );
}

const SSE_DEAD_AFTER = 5;

export class SSETransport extends TransportBase implements Transport {
  private abortController?: AbortController;
  private heartbeatTimer?: ReturnType<typeof setTimeout>;
  private reconnectTimer?: ReturnType<typeof setTimeout>;
  readonly heartbeatTimeoutMs: number;
  private reconnectAttempts = 0;
  private savedAttempts = 0;
  private url = "";
  private token = "";
  private sessionId?: string;
  private onTokenRefresh?: TokenRefresher;
  private state: ConnectionState = "disconnected";
  private pendingReject?: (error: Error) => void;

  constructor(heartbeatTimeoutMs = 45_000) {
    super("SSETransport");
    this.heartbeatTimeoutMs = heartbeatTimeoutMs;
  }

  connect(url: string, token: string, refresher?: TokenRefresher, sessionId?: string): Promise<void> {
    this.url = url;
    this.token = token;
    this.onTokenRefresh = refresher;
    this.sessionId = sessionId;
    this.reconnectAttempts = 0;
    this.savedAttempts = 0;
    this.state = "connecting";
    return new Promise<void>((resolve, reject) => {
      let settled = false;
      const settle = () => {
        if (settled) return false;
        settled = true;
        if (this.pendingReject === fail) this.pendingReject = undefined;
        return true;
      };
      const fail = (error: Error) => {
        if (settle()) reject(error);
      };
      this.pendingReject = fail;
      const run = async () => {
        try {
          try {
            await this.openStream();
          } catch (error) {
            if (!(error instanceof NetworkError && error.code === "SSE_UNAUTHORIZED" && this.onTokenRefresh && !settled)) {
              throw error;
            }
            this.token = await this.onTokenRefresh();
            await this.openStream();
          }
          if (settle()) resolve();
        } catch (cause) {
          if (settled) return;
          this.state = "disconnected";
          const error = new NetworkError("SSE connection failed", { cause });
          settle();
          this.emit("error", error);
          this.emit("close");
          reject(error);
        }
      };
      void run();
    });
  }

  private async openStream(): Promise<void> {
    const controller = new AbortController();
    this.abortController = controller;
    const headers: Record<string, string> = { Accept: "text/event-stream", Authorization: `Bearer ${this.token}` };
    if (this.sessionId) headers["X-Session-ID"] = this.sessionId;
    const response = await serviceFetch(this.url, { headers, signal: controller.signal });
    const contentType = response.headers.get("content-type") ?? "";
    if (!response.ok || !response.body || !contentType.includes("text/event-stream")) {
      controller.abort();
      throw new NetworkError(`SSE handshake failed (HTTP ${response.status})`, {
        code: response.status === 401 ? "SSE_UNAUTHORIZED" : undefined,
      });
    }
    if (controller.signal.aborted) throw abortErrorFor(controller.signal);
    this.state = "connected";
    this.armSilenceTimer();
    this.emit("open");
    void this.readStream(response.body, controller);
  }

  private async readStream(body: ReadableStream<Uint8Array>, controller: AbortController): Promise<void> {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    let buffer = "";
    let skipLeadingLf = false;
    let data: string[] = [];
    let dataLength = 0;
    // Why the stream was given up, when the service broke a limit.
    let refused: ResponseTooLargeError | undefined;
    const lineTooLong = (line: string) => line.length > MAX_STREAM_LINE;
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done || controller.signal.aborted) break;
        this.armSilenceTimer();
        let text = decoder.decode(value, { stream: true });
        if (text === "") continue;
        // A chunk that ended in CR may have been the first half of a CR LF pair: its line is
        // already complete, so an LF opening the next text ends nothing. Only that one LF:
        // a second one is a real blank line.
        if (skipLeadingLf && text.startsWith("\n")) text = text.slice(1);
        skipLeadingLf = false;
        if (text === "") continue;
        buffer += text;
        skipLeadingLf = buffer.endsWith("\r");
        const lines = buffer.split(/\r\n|\r|\n/);
        buffer = lines.pop()!;
        if (lineTooLong(buffer) || lines.some(lineTooLong)) {
          refused = new ResponseTooLargeError("Event stream line longer than 1 MiB");
          break;
        }
        for (const line of lines) {
          if (line === "") {
            if (data.length > 0) {
              this.dispatch(data.join("\n"));
              this.markHealthy();
            }
            data = [];
            dataLength = 0;
          } else if (line.startsWith("data:")) {
            const rest = line.slice(5);
            const piece = rest.startsWith(" ") ? rest.slice(1) : rest;
            dataLength += piece.length + (data.length > 0 ? 1 : 0);
            if (dataLength > MAX_STREAM_LINE) break;
            data.push(piece);
          } else if (line.startsWith(": heartbeat")) {
            this.markHealthy();
          }
        }
        if (dataLength > MAX_STREAM_LINE) {
          refused = new ResponseTooLargeError("Event stream event larger than 1 MiB");
          break;
        }
      }
    } catch {
      // an aborted or broken read ends the stream below
    } finally {
      // The rest of a refused stream is not read.
      if (refused) void reader.cancel().catch(() => undefined);
      try {
        reader.releaseLock();
      } catch {
        // already released
      }
    }
    if (this.abortController === controller && !controller.signal.aborted) {
      this.emit("error", refused ?? new NetworkError("SSE stream ended"));
      void this.reconnectWithToken();
    }
  }

  private dispatch(text: string): void {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      return;
    }
    const message = decodeTransportMessage(parsed);
    if (message) this.emit("message", message);
  }

  private markHealthy(): void {
    if (this.reconnectAttempts > 0) {
      this.savedAttempts = this.reconnectAttempts;
      this.reconnectAttempts = 0;
    }
  }

  private armSilenceTimer(): void {
    clearTimeout(this.heartbeatTimer);
    this.heartbeatTimer = setTimeout(() => void this.reconnectWithToken(), this.heartbeatTimeoutMs);
  }

  private async reconnectWithToken(): Promise<void> {
    clearTimeout(this.heartbeatTimer);
    clearTimeout(this.reconnectTimer);
    this.abortController?.abort();
    this.reconnectAttempts++;
    if (this.reconnectAttempts >= SSE_DEAD_AFTER) {
      this.state = "disconnected";
      this.emit(
        "error",
        new NetworkError(`SSE reconnect failed after ${SSE_DEAD_AFTER} attempts`, { code: "TRANSPORT_DEAD" }),
      );
      this.emit("close");
      return;
    }
    this.state = "reconnecting";
    if (this.onTokenRefresh) {
      try {
        this.token = await this.onTokenRefresh();
      } catch {
        // the token in hand is tried again
      }
    }
    if (this.state !== "reconnecting") return;
    try {
      await this.openStream();
    } catch (error) {
      if (this.state === "reconnecting") {
        this.emit("error", error instanceof Error ? error : new NetworkError("SSE connection failed", { cause: error }));
        this.reconnectTimer = setTimeout(() => void this.reconnectWithToken(), 1000 * this.reconnectAttempts);
      }
    }
  }

  disconnect(): void {
    clearTimeout(this.heartbeatTimer);
    clearTimeout(this.reconnectTimer);
    this.abortController?.abort();
    this.state = "disconnected";
    this.pendingReject?.(clientClosedError("SSE connection closed before it opened"));
    this.emit("close");
    this.removeAllListeners();
    this.onTokenRefresh = undefined;
  }

  send(): void {}

  isConnected(): boolean {
    return this.state === "connected";
  }

  connectionState(): ConnectionState {
    return this.state;
  }

  lastReconnectAttempts(): number {
    return this.savedAttempts;
  }
}

export class PollingTransport extends TransportBase implements Transport {
  constructor() {
    super("PollingTransport");
  }

  readonly heartbeatTimeoutMs = 45_000;
  private lastSuccessfulRequestAt?: number;

  connect(): Promise<void> {
    this.emit("open");
    return Promise.resolve();
  }

  disconnect(): void {
    this.lastSuccessfulRequestAt = undefined;
    this.emit("close");
    this.removeAllListeners();
  }

  send(): void {}

  markSuccess(): void {
    this.lastSuccessfulRequestAt = Date.now();
  }

  isConnected(): boolean {
    return this.lastSuccessfulRequestAt !== undefined && Date.now() - this.lastSuccessfulRequestAt < this.heartbeatTimeoutMs;
  }

  connectionState(): ConnectionState {
    return this.isConnected() ? "connected" : "disconnected";
  }

  lastReconnectAttempts(): number {
    return 0;
  }
}

const WS_CONNECT_TIMEOUT_MS = 10_000;
const WS_PING_MS = 25_000;
const WS_PONG_DEADLINE_MS = 10_000;
const WS_MAX_RECONNECTS = 10;
const WS_STABLE_AFTER_MS = 5000;
const WS_QUEUE_MAX = 100;
const WS_FINAL_CODES = new Set([1000, 1008, 4000, 4001, 4003]);

export class WebSocketTransport extends TransportBase implements Transport {
  private socket?: WebSocket;
  private reconnectAttempts = 0;
  private savedAttempts = 0;
  private reconnectTimer?: ReturnType<typeof setTimeout>;
  private intentionalClose = false;
  private url = "";
  private token = "";
  private messageQueue: string[] = [];
  private pingTimer?: ReturnType<typeof setInterval>;
  private pongTimer?: ReturnType<typeof setTimeout>;
  private lastPongTime?: number;
  private onTokenRefresh?: TokenRefresher;
  private correlationId?: string;
  private lastMessageId?: string;
  private state: ConnectionState = "disconnected";
  private replayPending = false;
  private authErrorRefreshInFlight = false;
  private authRefreshAttempted = false;
  private connectionGeneration = 0;
  private openedAt?: number;
  private pendingConnect?: { resolve: () => void; reject: (e: Error) => void };

  constructor() {
    super("WebSocketTransport");
  }

  connect(url: string, token: string, refresher?: TokenRefresher): Promise<void> {
    this.url = url;
    this.token = token;
    this.onTokenRefresh = refresher;
    this.reconnectAttempts = 0;
    this.savedAttempts = 0;
    this.correlationId = undefined;
    this.lastMessageId = undefined;
    this.replayPending = false;
    this.authErrorRefreshInFlight = false;
    this.authRefreshAttempted = false;
    this.intentionalClose = false;
    this.connectionGeneration++;
    this.state = "connecting";
    return new Promise<void>((resolve, reject) => {
      this.pendingConnect = { resolve, reject };
      this.openSocket().catch(() => undefined);
    });
  }

  private settleConnect(error?: Error): void {
    const pending = this.pendingConnect;
    if (!pending) return;
    this.pendingConnect = undefined;
    if (error) pending.reject(error);
    else pending.resolve();
  }

  private openSocket(): Promise<void> {
    const generation = this.connectionGeneration;
    return new Promise<void>((resolve, reject) => {
      let socket: WebSocket;
      try {
        socket = new WebSocket(this.url);
      } catch (cause) {
        const error = new NetworkError("WebSocket connection failed", { cause });
        this.emit("error", error);
        this.settleConnect(error);
        return reject(error);
      }
      this.socket = socket;
      const timer = setTimeout(() => {
        detach(socket);
        try {
          socket.close();
        } catch {
          // already closed
        }
        const error = new NetworkError("WebSocket connection timed out");
        this.emit("error", error);
        this.settleConnect(error);
        if (this.intentionalClose) this.state = "disconnected";
        else {
          this.state = "reconnecting";
          this.scheduleReconnect();
        }
        reject(error);
      }, WS_CONNECT_TIMEOUT_MS);
      const detach = (s: WebSocket) => {
        s.onopen = null;
        s.onerror = null;
        s.onmessage = null;
        s.onclose = null;
      };
      socket.onopen = () => {
        clearTimeout(timer);
        if (generation !== this.connectionGeneration) return;
        socket.send(JSON.stringify({ type: "auth", payload: { token: this.token } }));
        if (this.state === "reconnecting") this.savedAttempts = this.reconnectAttempts;
        this.openedAt = Date.now();
        this.state = "connected";
        const queued = this.messageQueue;
        this.messageQueue = [];
        for (const m of queued) socket.send(m);
        this.startPinging();
        this.emit("open");
        this.settleConnect();
        resolve();
      };
      socket.onerror = () => {
        clearTimeout(timer);
        const error = new NetworkError("WebSocket connection failed");
        this.emit("error", error);
        if (this.pendingConnect && this.state !== "reconnecting") this.settleConnect(error);
        reject(error);
      };
      socket.onmessage = (event: MessageEvent) => this.handleMessage(event.data);
      socket.onclose = (event: CloseEvent) => {
        clearTimeout(timer);
        this.stopPinging();
        if (this.openedAt !== undefined && Date.now() - this.openedAt > WS_STABLE_AFTER_MS) this.reconnectAttempts = 0;
        this.openedAt = undefined;
        const reconnect = !this.intentionalClose && !WS_FINAL_CODES.has(event.code);
        this.state = reconnect ? "reconnecting" : "disconnected";
        this.emit("close", { code: event.code, reason: event.reason ?? "" });
        this.settleConnect(new NetworkError("WebSocket connection failed"));
        if (reconnect) this.scheduleReconnect();
      };
    });
  }

  private handleMessage(raw: unknown): void {
    let parsed: unknown;
    try {
      parsed = JSON.parse(String(raw));
    } catch {
      return;
    }
    const msg = decodeTransportMessage(parsed);
    if (!msg) return;
    if (msg.type === "auth_error") return void this.handleAuthFailure();
    if (msg.type === "pong") {
      this.lastPongTime = Date.now();
      clearTimeout(this.pongTimer);
      return;
    }
    if (msg.type === "auth_ok") {
      this.authRefreshAttempted = false;
      const earlier = this.correlationId;
      if (typeof msg.correlation_id === "string") this.correlationId = msg.correlation_id;
      if (earlier !== undefined && this.isConnected()) {
        this.replayPending = true;
        this.socket!.send(
          JSON.stringify({ type: "replay", payload: { previous_correlation_id: earlier, last_message_id: this.lastMessageId ?? "" } }),
        );
      }
    } else if (msg.type === "validation_result" || msg.type === "validation_error" || msg.type === "error") {
      if (typeof msg.message_id === "string" && msg.message_id !== "") {
        this.lastMessageId = msg.message_id;
        if (this.isConnected()) this.socket!.send(JSON.stringify({ type: "ack", payload: { message_id: msg.message_id } }));
        if (this.replayPending) this.emit("replay", msg);
      }
    } else {
      this.replayPending = false;
    }
    this.emit("message", msg);
  }

  private async handleAuthFailure(): Promise<void> {
    if (this.authErrorRefreshInFlight) return;
    const rejectAuth = () =>
      this.emit("error", new NetworkError("WebSocket authentication rejected by server", { code: "AUTH_REJECTED" }));
    if (!this.onTokenRefresh || this.authRefreshAttempted) {
      this.intentionalClose = true;
      this.stopPinging();
      clearTimeout(this.reconnectTimer);
      this.closeSocket(4000, "Authentication rejected");
      rejectAuth();
      return;
    }
    this.authRefreshAttempted = true;
    this.authErrorRefreshInFlight = true;
    const generation = this.connectionGeneration;
    const socket = this.socket;
    let token: string;
    try {
      token = await this.onTokenRefresh();
    } catch {
      if (generation !== this.connectionGeneration || socket !== this.socket) return;
      this.authErrorRefreshInFlight = false;
      rejectAuth();
      return;
    }
    if (generation !== this.connectionGeneration || socket !== this.socket) return;
    this.token = token;
    this.state = "reconnecting";
    if (socket) {
      socket.onopen = socket.onerror = socket.onmessage = socket.onclose = null;
      try {
        socket.close();
      } catch {
        // already closed
      }
    }
    this.stopPinging();
    this.openSocket().catch(() => undefined);
    this.authErrorRefreshInFlight = false;
  }

  private startPinging(): void {
    this.stopPinging();
    this.pingTimer = setInterval(() => {
      if (!this.isConnected()) return;
      this.socket!.send(JSON.stringify({ type: "ping" }));
      clearTimeout(this.pongTimer);
      this.pongTimer = setTimeout(() => this.closeSocket(4004, "Zombie connection detected"), WS_PONG_DEADLINE_MS);
    }, WS_PING_MS);
  }

  private stopPinging(): void {
    clearInterval(this.pingTimer);
    clearTimeout(this.pongTimer);
    this.pingTimer = undefined;
  }

  private closeSocket(code?: number, reason?: string): void {
    if (!this.socket) return;
    try {
      if (code === undefined) this.socket.close();
      else this.socket.close(code === 1000 || (code >= 3000 && code <= 4999) ? code : 4004, reason);
    } catch {
      // already closed
    }
  }

  private scheduleReconnect(): void {
    if (this.reconnectAttempts >= WS_MAX_RECONNECTS) {
      this.state = "disconnected";
      this.emit(
        "error",
        new NetworkError(`WebSocket reconnect failed: ${this.reconnectAttempts}/${WS_MAX_RECONNECTS} attempts exhausted`, {
          code: "TRANSPORT_DEAD",
        }),
      );
      return;
    }
    const delay = Math.min(1000 * 2 ** this.reconnectAttempts, 30_000) * (0.75 + Math.random() * 0.5);
    this.reconnectAttempts++;
    const generation = this.connectionGeneration;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = setTimeout(async () => {
      if (generation !== this.connectionGeneration || this.intentionalClose) return;
      if (this.onTokenRefresh) {
        try {
          this.token = await this.onTokenRefresh();
        } catch {
          // the token in hand is tried again
        }
      }
      if (generation !== this.connectionGeneration || this.intentionalClose) return;
      this.openSocket().catch(() => undefined);
    }, delay);
  }

  disconnect(): void {
    this.intentionalClose = true;
    this.connectionGeneration++;
    this.authErrorRefreshInFlight = false;
    this.stopPinging();
    clearTimeout(this.reconnectTimer);
    const socket = this.socket;
    if (socket) {
      socket.onopen = socket.onerror = socket.onmessage = socket.onclose = null;
      try {
        socket.close(1000);
      } catch {
        // already closed
      }
    }
    this.socket = undefined;
    this.messageQueue = [];
    this.state = "disconnected";
    this.settleConnect(clientClosedError("Client closed before the request completed"));
    this.emit("close", { code: 1000, reason: "" });
    this.removeAllListeners();
    this.onTokenRefresh = undefined;
  }

  send(message: unknown): void {
    const text = JSON.stringify(message);
    if (this.isConnected()) {
      this.socket!.send(text);
      return;
    }
    if (this.messageQueue.length >= WS_QUEUE_MAX) this.messageQueue.shift();
    this.messageQueue.push(text);
  }

  isConnected(): boolean {
    return this.socket !== undefined && this.socket.readyState === 1;
  }

  connectionState(): ConnectionState {
    return this.state;
  }

  lastReconnectAttempts(): number {
    return this.savedAttempts;
  }

  get lastPong(): number | undefined {
    return this.lastPongTime;
  }
}

export function getTransportName(t: Transport): TransportName {
  if (t instanceof WebSocketTransport) return "websocket";
  if (t instanceof SSETransport) return "sse";
  return "polling";
}

