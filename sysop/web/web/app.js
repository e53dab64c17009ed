// The browser console's page: the node list, the page banner (and a notification, and
// the tab's title), the node's screen in Debian's xterm, the sysop's keys, and the page
// song. Everything a door or a caller wrote goes in as text (textContent), never as HTML.
"use strict";

const VGA_THEME = {
    background: "#000000", foreground: "#aaaaaa", cursor: "#aaaaaa",
    black: "#000000", red: "#aa0000", green: "#00aa00", yellow: "#aa5500",
    blue: "#0000aa", magenta: "#aa00aa", cyan: "#00aaaa", white: "#aaaaaa",
    brightBlack: "#555555", brightRed: "#ff5555", brightGreen: "#55ff55",
    brightYellow: "#ffff55", brightBlue: "#5555ff", brightMagenta: "#ff55ff",
    brightCyan: "#55ffff", brightWhite: "#ffffff",
};
const COLS = 80, ROWS = 25;
const TITLE = "BELLRING console";

const $ = (id) => document.getElementById(id);
const state = { ws: null, nodes: [], focus: null, single: false, rate: 49716, paging: null, newest: "" };
const bellring = (window.bellring = { state, audio: null, firstSound: null, underruns: 0 });

// ---- the terminal ----

// The terminal's font: in "fit" mode the 80 columns are fitted into the box's width (an
// overview, tiny on a phone); otherwise it is never smaller than READABLE_PX and the box
// scrolls sideways, following the cursor. A screen wide enough for readable type needs no
// choice, and is offered none.
const READABLE_PX = 12, LARGEST_PX = 16;
let fitWidth = localStorage.getItem("bellring-fit") === "1";

function fittedSize() {
    const width = $("screen").clientWidth || window.innerWidth - 24;
    // A cell is about 0.61 of the font's size.
    return Math.max(4, Math.min(LARGEST_PX, Math.floor(width / (COLS * 0.61))));
}
function fontSize() {
    const fitted = fittedSize();
    return fitWidth ? fitted : Math.max(fitted, READABLE_PX);
}
const term = new Terminal({
    cols: COLS, rows: ROWS, rendererType: "dom", theme: VGA_THEME,
    fontFamily: "DejaVu Sans Mono, Liberation Mono, monospace",
    fontSize: fontSize(),
    scrollback: 500, cursorBlink: false, convertEol: true,
});
term.open($("screen"));

function sizeTerminal() {
    if (term.getOption("fontSize") !== fontSize()) term.setOption("fontSize", fontSize());
    const choice = fittedSize() < READABLE_PX;
    $("fit").hidden = !choice;
    $("fit").textContent = fitWidth ? "Readable size" : "Fit width";
    $("screen").classList.toggle("fit", fitWidth || !choice);
}
window.addEventListener("resize", sizeTerminal);
$("fit").addEventListener("click", () => {
    fitWidth = !fitWidth;
    localStorage.setItem("bellring-fit", fitWidth ? "1" : "0");
    sizeTerminal();
    followCursor(true);
});

// The box scrolled sideways so that the cursor (where the door writes, and the caller's
// and sysop's typing) stays in view; a sysop's own scrolling is left alone until it moves.
let cursorX = -1;
function followCursor(always) {
    const box = $("screen"), x = term._core.buffer.x;
    if (x === cursorX && !always) return;
    cursorX = x;
    const cell = term._core.renderer.dimensions.actualCellWidth || 0;
    const left = x * cell, right = left + cell;
    if (left < box.scrollLeft || right > box.scrollLeft + box.clientWidth)
        box.scrollLeft = Math.max(0, right - box.clientWidth + 4 * cell);
}
term.on("refresh", () => followCursor(false));
sizeTerminal();
term.on("data", (d) => send("k" + d));
bellring.term = term;
// What the screen shows, line by line, as the terminal holds it.
bellring.screenText = () => {
    const b = term._core.buffer;
    const lines = [];
    for (let y = 0; y < b.lines.length; y++) lines.push(b.translateBufferLineToString(y, true));
    return lines.join("\n");
};

// ---- the socket ----

function send(text) {
    if (state.ws && state.ws.readyState === WebSocket.OPEN) state.ws.send(text);
}

function connect() {
    const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws");
    ws.binaryType = "arraybuffer";
    state.ws = ws;
    ws.onopen = () => {
        $("conn").textContent = "connected";
        $("conn").classList.add("up");
        if (sessionStorage.getItem("bellring-sound") === "1") soundOn(false);
    };
    ws.onclose = () => {
        $("conn").textContent = "disconnected; retrying…";
        $("conn").classList.remove("up");
        setTimeout(connect, 2000);
    };
    ws.onmessage = (e) => {
        if (typeof e.data === "string") take(JSON.parse(e.data));
        else takeAudio(e.data);
    };
}

function take(m) {
    switch (m.t) {
    case "hello": state.rate = m.rate; break;
    case "nodes": state.nodes = m.nodes; state.focus = m.focus; state.single = m.single; drawNodes(); break;
    case "show": show(m.node); break;
    case "screen": term.write(m.d); break;
    case "page": paged(m.node); break;
    case "end": ended(m.label, m.answer); break;
    case "audio": if (bellring.audio) bellring.audio.player.port.postMessage({ reset: true }); break;
    case "missed": drawMissed(m); break;
    case "ended": $("conn").textContent = "the door has ended"; break;
    }
}

// ---- the list and the page ----

function stateText(n) {
    return { prompt: "at the prompt", paging: "paging", chat: "in chat", gone: "gone" }[n.state] || n.state;
}

function drawNodes() {
    const list = $("nodes");
    list.replaceChildren();
    for (const n of state.nodes) {
        const li = document.createElement("li");
        li.className = n.state;
        const num = document.createElement("strong");
        num.textContent = "Node " + n.label;
        const st = document.createElement("span");
        st.className = "state";
        st.textContent = stateText(n);
        li.append(num, st);
        if (n.state === "paging" || n.state === "gone") {
            const who = document.createElement("span");
            who.textContent = n.state === "paging" ? n.name + ": " + n.reason
                                                   : n.why + (n.name ? " (" + n.name + ")" : "");
            li.append(who);
        }
        if (n.state !== "gone") li.addEventListener("click", () => send("f" + n.label));
        list.append(li);
    }
    $("no-nodes").hidden = state.nodes.some((n) => n.state !== "gone");
    const focused = state.nodes.find((n) => n.label === state.focus && n.state !== "gone");
    $("node").hidden = !focused;
    $("back").hidden = state.single;
    if (focused) {
        $("node-title").textContent = "Node " + focused.label + " — " + stateText(focused);
        $("page-keys").hidden = focused.state !== "paging";
        $("chat").hidden = focused.state !== "chat";
    }
    const paging = state.nodes.find((n) => n.state === "paging");
    if (paging) banner(paging); else unbanner();
}

function banner(n) {
    $("b-node").textContent = n.label;
    $("b-name").textContent = n.name;
    $("b-reason").textContent = n.reason;
    $("banner").hidden = false;
    document.title = "(!) " + n.name + " is paging — " + TITLE;
}

function unbanner() {
    $("banner").hidden = true;
    document.title = TITLE;
}

function show(n) {
    term.reset();
    state.focus = n.label;
    drawNodes();
}

function paged(n) {
    banner(n);
    if ("Notification" in window && Notification.permission === "granted") {
        try {
            new Notification("BELLRING: node " + n.label + " is paging", { body: n.name + ": " + n.reason, tag: "bellring-" + n.label });
        } catch (e) { /* a phone may want a service worker for it: the banner stays */ }
    }
}

function ended(label, answer) {
    if (answer !== "chat" && state.focus === label) term.write("\r\n");
}

// The pages missed (newest first), those since the last acknowledgement marked unseen
// until the sysop marks them seen here (or at another console).
function drawMissed(m) {
    const list = $("missed");
    list.replaceChildren();
    for (const p of m.pages) {
        const li = document.createElement("li");
        if (p.unseen) li.classList.add("unseen");
        const when = document.createElement("span");
        when.className = "quiet";
        when.textContent = p.time.slice(0, 16).replace("T", " ") + "Z";
        const who = document.createElement("strong");
        who.textContent = "Node " + p.node + ": " + p.name;
        const why = document.createElement("span");
        why.textContent = p.reason;
        const how = document.createElement("span");
        how.className = "quiet";
        how.textContent = (p.outcome === "hungup" ? "hung up" : "not answered") + " after " + p.waited_s + " s";
        li.append(when, who, why, how);
        list.append(li);
    }
    state.newest = m.newest;
    $("missed-box").hidden = m.pages.length === 0;
    $("ack").hidden = !m.pages.some((p) => p.unseen);
}
$("ack").addEventListener("click", () => send("a" + state.newest));

// ---- the keys ----

$("k-chat").addEventListener("click", () => send("kc"));
$("k-abort").addEventListener("click", () => send("ka"));
$("k-other").addEventListener("click", () => send("k "));
$("k-end").addEventListener("click", () => send("k\x03"));
$("back").addEventListener("click", () => send("l"));
$("chat").addEventListener("submit", (e) => {
    e.preventDefault();
    const t = $("chat-text");
    send("k" + t.value + "\r");
    t.value = "";
});
$("chat-text").addEventListener("keydown", (e) => {
    if (e.ctrlKey && (e.key === "c" || e.key === "C")) {
        e.preventDefault();
        send("k\x03");
    }
});

$("notify").addEventListener("click", async () => {
    if (!("Notification" in window)) return;
    const p = await Notification.requestPermission();
    $("notify").classList.toggle("on", p === "granted");
});
if ("Notification" in window && Notification.permission === "granted") $("notify").classList.add("on");

// ---- the song ----

async function soundOn(gesture) {
    if (!bellring.audio) {
        const ctx = new AudioContext({ sampleRate: state.rate });
        await ctx.audioWorklet.addModule("/audio.js");
        const player = new AudioWorkletNode(ctx, "bellring-player", { numberOfInputs: 0, outputChannelCount: [1] });
        player.connect(ctx.destination);
        player.port.onmessage = (e) => {
            if (e.data.first !== undefined) bellring.firstSound = Object.assign({ outputTimestamp: ctx.getOutputTimestamp(), outputLatency: ctx.outputLatency }, e.data);
            if (e.data.underruns !== undefined) bellring.underruns = e.data.underruns;
        };
        bellring.audio = { ctx, player };
    }
    await bellring.audio.ctx.resume().catch(() => {});
    const running = bellring.audio.ctx.state === "running";
    sessionStorage.setItem("bellring-sound", "1");
    $("sound").textContent = running ? "Sound on" : "Tap for sound";
    $("sound").classList.toggle("on", running);
    send("s1");
    if (!running && !gesture) {
        // Kept for the session, but a browser wants a gesture first: the next one resumes it.
        const resume = () => soundOn(true);
        document.addEventListener("pointerdown", resume, { once: true });
        document.addEventListener("keydown", resume, { once: true });
    }
}

function soundOff() {
    sessionStorage.setItem("bellring-sound", "0");
    send("s0");
    if (bellring.audio) bellring.audio.ctx.suspend();
    $("sound").textContent = "Enable sound";
    $("sound").classList.remove("on");
}

$("sound").addEventListener("click", () => {
    if ($("sound").classList.contains("on")) soundOff(); else soundOn(true);
});

function takeAudio(buf) {
    if (!bellring.audio || buf.byteLength < 16) return;
    const view = new DataView(buf);
    const pos = Number(view.getBigInt64(0, true));
    const arrivedMs = view.getFloat64(8, true);
    const pcm = new Int16Array(buf, 16);
    const samples = new Float32Array(pcm.length);
    for (let i = 0; i < pcm.length; i++) samples[i] = pcm[i] / 32768;
    bellring.audio.player.port.postMessage({ pos, arrivedMs, samples }, [samples.buffer]);
}

connect();
