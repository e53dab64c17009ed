// The page song's player (the server's PCM pieces, played in order after a short lead,
// silence while none is there), and a tap that records what passes through it.
const LEAD_SECONDS = 0.1;

class BellringPlayer extends AudioWorkletProcessor {
    constructor() {
        super();
        this.queue = [];
        this.head = 0;
        this.queued = 0;
        this.playing = false;
        this.underruns = 0;
        this.reported = false;
        this.port.onmessage = (e) => {
            const m = e.data;
            if (m.reset) {
                this.queue = [];
                this.head = 0;
                this.queued = 0;
                this.playing = false;
                this.reported = false;
                return;
            }
            m.arrivalFrame = currentFrame;
            this.queue.push(m);
            this.queued += m.samples.length;
        };
    }

    process(inputs, outputs) {
        const out = outputs[0][0];
        if (!this.playing && this.queued >= LEAD_SECONDS * sampleRate) this.playing = true;
        let i = 0;
        while (this.playing && i < out.length && this.queue.length > 0) {
            const c = this.queue[0];
            const n = Math.min(out.length - i, c.samples.length - this.head);
            for (let k = 0; k < n; k++) out[i + k] = c.samples[this.head + k];
            if (!this.reported) this.reportFirstSound(c, i, n);
            i += n;
            this.head += n;
            this.queued -= n;
            if (this.head >= c.samples.length) {
                this.queue.shift();
                this.head = 0;
            }
        }
        if (this.playing && i < out.length) {
            // Ran dry: wait for the lead again rather than play in bits.
            this.playing = false;
            this.underruns++;
            this.port.postMessage({ underruns: this.underruns });
        }
        return true;
    }

    // The first sound: where it is in the song, and how long (in samples of the audio
    // clock) it waited here after it arrived.
    reportFirstSound(c, at, n) {
        for (let k = 0; k < n; k++) {
            if (c.samples[this.head + k] !== 0) {
                this.reported = true;
                this.port.postMessage({
                    first: c.pos + this.head + k,
                    waitedFrames: currentFrame + at + k - c.arrivalFrame,
                    sentAfter: c.pos + c.samples.length - (c.pos + this.head + k),
                    arrivedMs: c.arrivedMs,
                    playFrame: currentFrame + at + k,
                });
                return;
            }
        }
    }
}

class BellringTap extends AudioWorkletProcessor {
    constructor() {
        super();
        this.recording = false;
        this.pieces = [];
        this.port.onmessage = (e) => {
            if (e.data === "start") {
                this.recording = true;
                this.startFrame = currentFrame;
            } else if (e.data === "stop") {
                this.recording = false;
                let total = 0;
                for (const p of this.pieces) total += p.length;
                const all = new Float32Array(total);
                let at = 0;
                for (const p of this.pieces) {
                    all.set(p, at);
                    at += p.length;
                }
                this.pieces = [];
                this.port.postMessage({ samples: all, startFrame: this.startFrame }, [all.buffer]);
            }
        };
    }

    process(inputs, outputs) {
        const input = inputs[0][0];
        const out = outputs[0][0];
        if (input) {
            out.set(input);
            if (this.recording) this.pieces.push(input.slice());
        } else if (this.recording) {
            this.pieces.push(new Float32Array(out.length));
        }
        return true;
    }
}

registerProcessor("bellring-player", BellringPlayer);
registerProcessor("bellring-tap", BellringTap);
