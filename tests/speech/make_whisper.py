#!/usr/bin/env python3
"""Writes tiny random Whisper models in the hub's transformers layout (config.json,
generation_config.json, tokenizer.json, model.safetensors) and an independent float64 forward
pass of each, written from the published architecture (conv front, sinusoid-free stored positions,
pre-norm blocks with biased LayerNorm, exact GELU, self- and cross-attention, tied output head).

Usage: make_whisper.py OUTDIR
Each model folder gets reference/: mel.f32 (the encoder input, n_mels x frames),
encoder.f64 ([positions][d_model]), tokens.json (a decoder prompt), logits.f64 ([tokens][vocab],
every position), cross.f64 ([alignment head][tokens][positions], pre-softmax scores).
"""
import json
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inference"))
from make_models import write_safetensors  # noqa: E402

LANGUAGES = ["en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it",
             "id", "hi", "fi", "vi"]
MERGES = [("Ġ", "t"), ("h", "e"), ("Ġt", "he"), ("Ġ", "a"), ("i", "n"), ("e", "r"), ("o", "n"), ("Ġ", "s"),
          ("Ġ", "w"), ("r", "e"), ("a", "t"), ("Ġ", "o"), ("e", "n"), ("Ġ", "c"), ("i", "s"), ("Ġ", "b")]


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, [chr(c) for c in cs]))


def tokenizer_json(timestamps=1501):
    """A byte-level BPE tokenizer with Whisper's multilingual special-token layout."""
    byte_chars = bytes_to_unicode()
    vocab = {}
    for b in range(256):
        vocab[byte_chars[b]] = len(vocab)
    merges = []
    for a, b in MERGES:
        vocab[a + b] = len(vocab)
        merges.append(a + " " + b)
    specials = ["<|endoftext|>", "<|startoftranscript|>"] + ["<|%s|>" % l for l in LANGUAGES] + [
        "<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"]
    added = []
    for s in specials:
        added.append({"id": len(vocab), "content": s, "single_word": False, "lstrip": False, "rstrip": False,
                      "normalized": False, "special": True})
        vocab[s] = len(vocab)
    for i in range(timestamps):
        s = "<|%.2f|>" % (i * 0.02)
        added.append({"id": len(vocab), "content": s, "single_word": False, "lstrip": False, "rstrip": False,
                      "normalized": False, "special": False})
        vocab[s] = len(vocab)
    tok = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
                  "vocab": {k: v for k, v in vocab.items() if v < 256 + len(MERGES)}, "merges": merges},
    }
    return tok, vocab


def stored(values, dtype):
    """(safetensors dtype, bytes, float64 values as stored)."""
    v = np.asarray(values, dtype=np.float32)
    if dtype == "F16":
        h = v.astype(np.float16)
        return "F16", h.tobytes(), h.astype(np.float64)
    if dtype == "BF16":
        bits = v.view(np.uint32).astype(np.uint64)
        rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)
        back = (rounded.astype(np.uint32) << 16).view(np.float32).astype(np.float64)
        return "BF16", rounded.tobytes(), back
    return "F32", v.tobytes(), v.astype(np.float64)


_erf = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


def layer_norm(x, w, b):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    return (x - m) / np.sqrt(v + 1e-5) * w + b


def conv1d(x, w, b, stride):
    """x [C][T], w [O][C][3], padding 1."""
    xp = np.pad(x, ((0, 0), (1, 1)))
    t_out = (x.shape[1] + 2 - 3) // stride + 1
    out = np.zeros((w.shape[0], t_out))
    for k in range(3):
        cols = xp[:, k: k + stride * (t_out - 1) + 1: stride]
        out += w[:, :, k] @ cols
    return out + b[:, None]


def softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def attention(W, p, xq, xkv, heads, causal):
    q = xq @ W[p + "q_proj.weight"].T + W[p + "q_proj.bias"]
    k = xkv @ W[p + "k_proj.weight"].T
    v = xkv @ W[p + "v_proj.weight"].T + W[p + "v_proj.bias"]
    d = q.shape[1]
    hd = d // heads
    s = hd ** -0.25
    out = np.zeros_like(q)
    qks = []
    for h in range(heads):
        sl = slice(h * hd, (h + 1) * hd)
        qk = (q[:, sl] * s) @ (k[:, sl] * s).T
        if causal:
            qk = qk + np.triu(np.full(qk.shape, -np.inf), 1)
        qks.append(qk)
        out[:, sl] = softmax(qk) @ v[:, sl]
    return out @ W[p + "out_proj.weight"].T + W[p + "out_proj.bias"], qks


def encoder(W, cfg, mel, pre):
    e = pre + "encoder."
    x = gelu(conv1d(mel, W[e + "conv1.weight"], W[e + "conv1.bias"], 1))
    x = gelu(conv1d(x, W[e + "conv2.weight"], W[e + "conv2.bias"], 2)).T
    x = x + W[e + "embed_positions.weight"]
    for i in range(cfg["encoder_layers"]):
        p = e + "layers.%d." % i
        h = layer_norm(x, W[p + "self_attn_layer_norm.weight"], W[p + "self_attn_layer_norm.bias"])
        x = x + attention(W, p + "self_attn.", h, h, cfg["encoder_attention_heads"], False)[0]
        h = layer_norm(x, W[p + "final_layer_norm.weight"], W[p + "final_layer_norm.bias"])
        x = x + gelu(h @ W[p + "fc1.weight"].T + W[p + "fc1.bias"]) @ W[p + "fc2.weight"].T + W[p + "fc2.bias"]
    return layer_norm(x, W[e + "layer_norm.weight"], W[e + "layer_norm.bias"])


def decoder(W, cfg, tokens, xa, pre, alignment_heads):
    dname = pre + "decoder."
    emb = W[dname + "embed_tokens.weight"]
    x = emb[tokens] + W[dname + "embed_positions.weight"][: len(tokens)]
    cross = {}
    for i in range(cfg["decoder_layers"]):
        p = dname + "layers.%d." % i
        h = layer_norm(x, W[p + "self_attn_layer_norm.weight"], W[p + "self_attn_layer_norm.bias"])
        x = x + attention(W, p + "self_attn.", h, h, cfg["decoder_attention_heads"], True)[0]
        h = layer_norm(x, W[p + "encoder_attn_layer_norm.weight"], W[p + "encoder_attn_layer_norm.bias"])
        out, qks = attention(W, p + "encoder_attn.", h, xa, cfg["decoder_attention_heads"], False)
        x = x + out
        for h_index, qk in enumerate(qks):
            cross[(i, h_index)] = qk
        h = layer_norm(x, W[p + "final_layer_norm.weight"], W[p + "final_layer_norm.bias"])
        x = x + gelu(h @ W[p + "fc1.weight"].T + W[p + "fc1.bias"]) @ W[p + "fc2.weight"].T + W[p + "fc2.bias"]
    x = layer_norm(x, W[dname + "layer_norm.weight"], W[dname + "layer_norm.bias"])
    logits = x @ emb.T
    return logits, np.stack([cross[(l, h)] for l, h in alignment_heads]) if alignment_heads else np.zeros((0,))


def sinusoids(length, channels):
    """The encoder's fixed positions when a checkpoint does not store them."""
    increment = np.log(10000) / (channels // 2 - 1)
    inv = np.exp(-increment * np.arange(channels // 2))
    scaled = np.arange(length)[:, None] * inv[None, :]
    return np.concatenate([np.sin(scaled), np.cos(scaled)], axis=1)


def make_model(out, name, seed, dtype, prefix, d, heads, enc_layers, dec_layers, ffn, mels, source, target,
               alignment_heads, timestamps=1501, stored_positions=True):
    rng = np.random.default_rng(seed)
    tok, vocab = tokenizer_json(timestamps)
    n_vocab = len(vocab)
    folder = os.path.join(out, name)
    os.makedirs(os.path.join(folder, "reference"), exist_ok=True)
    tensors = []
    W = {}

    def add(key, shape, scale=None, offset=0.0):
        scale = scale if scale is not None else 1.0 / math.sqrt(shape[-1] if len(shape) > 1 else 4 * d)
        if len(shape) == 3:
            scale = 1.0 / math.sqrt(shape[1] * shape[2])
        values = offset + rng.uniform(-scale, scale, size=shape) if len(shape) > 1 or offset == 0 else \
            offset + rng.uniform(-0.1, 0.1, size=shape)
        st, data, back = stored(values, dtype)
        tensors.append((prefix + key, st, shape, data))
        W[prefix + key] = back.reshape(shape)

    def attn(p, bias_scale=0.05):
        for m in ["q", "k", "v", "out"]:
            add(p + m + "_proj.weight", (d, d))
            if m != "k":
                add(p + m + "_proj.bias", (d,), bias_scale)

    def norm(p):
        add(p + ".weight", (d,), None, 1.0)
        add(p + ".bias", (d,), 0.05)

    add("encoder.conv1.weight", (d, mels, 3))
    add("encoder.conv1.bias", (d,), 0.05)
    add("encoder.conv2.weight", (d, d, 3))
    add("encoder.conv2.bias", (d,), 0.05)
    if stored_positions:
        add("encoder.embed_positions.weight", (source, d), 0.5)
    else:
        W[prefix + "encoder.embed_positions.weight"] = sinusoids(source, d)
    for i in range(enc_layers):
        p = "encoder.layers.%d." % i
        attn(p + "self_attn.")
        norm(p + "self_attn_layer_norm")
        add(p + "fc1.weight", (ffn, d))
        add(p + "fc1.bias", (ffn,), 0.05)
        add(p + "fc2.weight", (d, ffn))
        add(p + "fc2.bias", (d,), 0.05)
        norm(p + "final_layer_norm")
    norm("encoder.layer_norm")
    add("decoder.embed_tokens.weight", (n_vocab, d), 0.5)
    add("decoder.embed_positions.weight", (target, d), 0.3)
    for i in range(dec_layers):
        p = "decoder.layers.%d." % i
        attn(p + "self_attn.")
        norm(p + "self_attn_layer_norm")
        attn(p + "encoder_attn.")
        norm(p + "encoder_attn_layer_norm")
        add(p + "fc1.weight", (ffn, d))
        add(p + "fc1.bias", (ffn,), 0.05)
        add(p + "fc2.weight", (d, ffn))
        add(p + "fc2.bias", (d,), 0.05)
        norm(p + "final_layer_norm")
    norm("decoder.layer_norm")
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors)

    eot = vocab["<|endoftext|>"]
    sot = vocab["<|startoftranscript|>"]
    config = {
        "model_type": "whisper", "architectures": ["WhisperForConditionalGeneration"], "d_model": d,
        "encoder_layers": enc_layers, "encoder_attention_heads": heads, "decoder_layers": dec_layers,
        "decoder_attention_heads": heads, "encoder_ffn_dim": ffn, "decoder_ffn_dim": ffn, "num_mel_bins": mels,
        "vocab_size": n_vocab, "max_source_positions": source, "max_target_positions": target,
        "activation_function": "gelu", "scale_embedding": False, "decoder_start_token_id": sot,
        "eos_token_id": eot, "pad_token_id": eot, "begin_suppress_tokens": [vocab["Ġ"], eot],
        "torch_dtype": {"F16": "float16", "BF16": "bfloat16", "F32": "float32"}[dtype],
    }
    generation = {
        "alignment_heads": [list(a) for a in alignment_heads], "begin_suppress_tokens": [vocab["Ġ"], eot],
        "decoder_start_token_id": sot, "eos_token_id": eot, "is_multilingual": True,
        "lang_to_id": {"<|%s|>" % l: vocab["<|%s|>" % l] for l in LANGUAGES},
        "task_to_id": {"transcribe": vocab["<|transcribe|>"], "translate": vocab["<|translate|>"]},
        "no_timestamps_token_id": vocab["<|notimestamps|>"], "max_initial_timestamp_index": 50,
        "suppress_tokens": [vocab["!"], vocab["#"]],
    }
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    with open(os.path.join(folder, "generation_config.json"), "w") as f:
        json.dump(generation, f, indent=1)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tok, f, ensure_ascii=False)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"bos_token": "<|endoftext|>", "eos_token": "<|endoftext|>", "unk_token": "<|endoftext|>"}, f)

    cfg = {"encoder_layers": enc_layers, "decoder_layers": dec_layers, "encoder_attention_heads": heads,
           "decoder_attention_heads": heads}
    mel = rng.uniform(-1.0, 1.5, size=(mels, 2 * source)).astype(np.float32)
    mel.tofile(os.path.join(folder, "reference", "mel.f32"))
    xa = encoder(W, cfg, mel.astype(np.float64), prefix)
    xa.tofile(os.path.join(folder, "reference", "encoder.f64"))
    tokens = [sot, vocab["<|en|>"], vocab["<|transcribe|>"], vocab["<|notimestamps|>"]] + \
        [int(t) for t in rng.integers(0, 256 + len(MERGES), size=8)]
    logits, cross = decoder(W, cfg, tokens, xa, prefix, alignment_heads)
    logits.tofile(os.path.join(folder, "reference", "logits.f64"))
    cross.tofile(os.path.join(folder, "reference", "cross.f64"))
    # Greedy continuation by argmax alone (no decoding rules) from the four-token prompt.
    greedy = tokens[:4]
    for _ in range(12):
        step, _ = decoder(W, cfg, greedy, xa, prefix, alignment_heads)
        greedy.append(int(np.argmax(step[-1])))
    with open(os.path.join(folder, "reference", "tokens.json"), "w") as f:
        json.dump({"tokens": tokens, "greedy": greedy}, f)

    # Greedy transcription of 3.3 s of synthetic audio in windows of 2 * source frames.
    import frontend_reference
    t = np.arange(int(3.3 * 16000)) / 16000.0
    audio = (0.3 * np.sin(2 * np.pi * 220 * t) * (1 + np.sin(2 * np.pi * 1.5 * t))
             + 0.2 * np.sin(2 * np.pi * (500 + 300 * t) * t) + 0.02 * rng.standard_normal(t.size)).astype(np.float32)
    audio.tofile(os.path.join(folder, "reference", "audio.f32"))
    window = 2 * source
    full = frontend_reference.whisper_log_mel(audio.astype(np.float64), mels, window * 160)
    result = {}
    for name, without in [("timestamps", False), ("plain", True)]:
        result[name] = transcribe_reference(W, cfg, prefix, vocab, full, window, target, 12, without)
    with open(os.path.join(folder, "reference", "transcription.json"), "w") as f:
        json.dump(result, f)


def log_softmax(x):
    m = x[np.isfinite(x)].max()
    e = np.where(np.isfinite(x), np.exp(x - m), 0.0)
    return np.where(np.isfinite(x), x - m - np.log(e.sum()), -np.inf)


def apply_rules(logits, sampled, vocab, without_timestamps):
    """The decoding rules: control tokens never sampled; timestamps paired, non-decreasing, first."""
    logits = logits.copy()
    for name in ["<|transcribe|>", "<|translate|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                 "<|startoftranscript|>"]:
        logits[vocab[name]] = -np.inf
    ts = vocab["<|notimestamps|>"] + 1
    if without_timestamps:
        logits[ts - 1:] = -np.inf
        return logits
    eot = vocab["<|endoftext|>"]
    logits[vocab["<|notimestamps|>"]] = -np.inf
    last_ts = len(sampled) >= 1 and sampled[-1] >= ts
    penult_ts = len(sampled) < 2 or sampled[-2] >= ts
    if last_ts:
        if penult_ts:
            logits[ts:] = -np.inf
        else:
            logits[:eot] = -np.inf
    stamps = [t for t in sampled if t >= ts]
    if stamps:
        last = stamps[-1] if (last_ts and not penult_ts) else stamps[-1] + 1
        logits[ts:last] = -np.inf
    if not sampled:
        logits[:ts] = -np.inf
    lp = log_softmax(logits)
    ts_lp = lp[ts:]
    finite = ts_lp[np.isfinite(ts_lp)]
    if finite.size:
        timestamp_logprob = finite.max() + np.log(np.exp(finite - finite.max()).sum())
        if timestamp_logprob > lp[:ts].max():
            logits[:ts] = -np.inf
    return logits


def transcribe_reference(W, cfg, prefix, vocab, mel, window, target, sample_len, without_timestamps):
    """Greedy transcription in windows: prompt from earlier text, segments between timestamp pairs,
    the window moved on by the last timestamp."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    ts = vocab["<|notimestamps|>"] + 1
    eot = vocab["<|endoftext|>"]
    content = mel.shape[1] - window
    seek = 0
    all_tokens = []
    segments = []
    while seek < content:
        size = min(window, content - seek)
        seg = np.zeros((mel.shape[0], window))
        seg[:, :size] = mel[:, seek:seek + size]
        xa = encoder(W, cfg, seg, prefix)
        initial = []
        if all_tokens:
            initial = [vocab["<|startofprev|>"]] + all_tokens[-(target // 2 - 1):]
        initial += [vocab["<|startoftranscript|>"], vocab["<|en|>"], vocab["<|transcribe|>"]]
        if without_timestamps:
            initial.append(vocab["<|notimestamps|>"])
        sampled = []
        for _ in range(sample_len):
            logits, _ = decoder(W, cfg, initial + sampled, xa, prefix, [])
            nxt = int(np.argmax(apply_rules(logits[-1], sampled, vocab, without_timestamps)))
            if nxt == eot:
                break
            sampled.append(nxt)
            if len(initial) + len(sampled) >= target:
                break
        offset = seek * 0.01
        is_ts = [t >= ts for t in sampled]
        single_end = len(sampled) >= 2 and not is_ts[-2] and is_ts[-1] or (len(sampled) == 1 and is_ts[0])
        consecutive = [i for i in range(1, len(sampled)) if is_ts[i - 1] and is_ts[i]]
        current = []
        if consecutive:
            if single_end:
                consecutive.append(len(sampled))
            last = 0
            for cut in consecutive:
                piece = sampled[last:cut]
                current.append({"tokens": piece, "start": offset + (piece[0] - ts) * 0.02,
                                "end": offset + (piece[-1] - ts) * 0.02})
                last = cut
            seek += size if single_end else (sampled[last - 1] - ts) * 2
        else:
            duration = size * 0.01
            stamps = [t for t in sampled if t >= ts]
            if stamps and stamps[-1] != ts:
                duration = (stamps[-1] - ts) * 0.02
            current.append({"tokens": sampled, "start": offset, "end": offset + duration})
            seek += size
        duration = mel.shape[1] - window  # frames of audio
        for c in current:
            c["start"] = min(c["start"], duration * 0.01)
            c["end"] = min(max(c["end"], c["start"]), duration * 0.01)
        for c in current:
            if c["start"] == c["end"] or not [t for t in c["tokens"] if t < eot]:
                c["tokens"] = []
            all_tokens += c["tokens"]
        segments += current
    return segments


def main():
    out = sys.argv[1]
    make_model(out, "tiny-f16", 1, "F16", "model.", d=64, heads=2, enc_layers=2, dec_layers=2, ffn=128, mels=80,
               source=100, target=64, alignment_heads=[(1, 0), (1, 1), (0, 1)], timestamps=101)
    make_model(out, "tiny-sinusoids", 3, "F32", "model.", d=64, heads=2, enc_layers=1, dec_layers=1, ffn=128,
               mels=80, source=40, target=32, alignment_heads=[(0, 1)], stored_positions=False)
    make_model(out, "tiny-bf16-128", 2, "BF16", "", d=64, heads=4, enc_layers=1, dec_layers=3, ffn=192, mels=128,
               source=50, target=48, alignment_heads=[(2, 3)])


if __name__ == "__main__":
    main()
