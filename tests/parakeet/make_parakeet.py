#!/usr/bin/env python3
"""Writes tiny random Parakeet TDT models in the published layout (config.json in the NeMo
config's structure, model.safetensors with the NeMo parameter names and layouts, vocab.txt) and an
independent float64 NumPy reference of the front end, the FastConformer encoder, the joint network
and greedy TDT decoding, written from the published architectures (NCHW convolutions, the
relative shift done by padding and reshaping, as the reference does it).

Usage:
  make_parakeet.py model OUTDIR [--durations 0,1,2,3,4] [--seed N] [--mlx] [--plain]
      (--mlx: the MLX conversion's layout; --plain: no encoder biases, no input scaling)
      writes a model folder and reference.json with the encoder output, the first joint logits
      and the decoded tokens for random features (features.bin, float32 [frames][mels]).
  make_parakeet.py features SAMPLES.f32 OUT.bin
      writes the NeMo log-mel features (float64, [frames][mels], 128 mels) of float32 samples.
  make_parakeet.py decode MODELDIR SAMPLES.bin OUT.json
      front end + encoder + TDT decoding of float32 samples.
"""
import json
import os
import struct
import sys

import numpy as np

SPACE = "\u2581"


class Lazy:
    """A random tensor drawn only when it is written (or called): a real-size model is written one
    tensor at a time, never held whole in memory."""

    def __init__(self, shape, scale, seed):
        self.shape = tuple(shape)
        self.ndim = len(self.shape)
        self.scale = scale
        self.seed = seed

    def __call__(self):
        rng = np.random.default_rng(self.seed)
        return (rng.standard_normal(self.shape, dtype=np.float32) * np.float32(self.scale)).astype(np.float16)


def write_safetensors(path, tensors):
    """tensors: (name, array or Lazy) pairs, written as float16."""
    header = {"__metadata__": {"format": "pt"}}
    offset = 0
    for name, array in tensors:
        size = 2 * int(np.prod(array.shape))
        header[name] = {"dtype": "F16", "shape": list(array.shape), "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for name, array in tensors:
            f.write((array() if isinstance(array, Lazy) else array).astype(np.float16).tobytes())


# ----------------------------------------------------------------------------------------------
# Front end (the NeMo mel preprocessor at inference: no dither)

def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    mels = f / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep, mels)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    freqs = f_sp * m
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), freqs)


def slaney_mel(sr, n_fft, n_mels):
    fftfreqs = np.linspace(0, sr / 2, 1 + n_fft // 2)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fftfreqs[None, :]
    weights = np.zeros((n_mels, len(fftfreqs)))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    enorm = 2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels])
    return weights * enorm[:, None]


def features(samples, n_mels, n_fft=512, win=400, hop=160, sr=16000, preemph=0.97):
    x = np.asarray(samples, dtype=np.float64)
    x = np.concatenate([x[:1], x[1:] - preemph * x[:-1]])
    pad = n_fft // 2
    x = np.pad(x, (pad, pad))
    frames = 1 + (len(x) - n_fft) // hop
    n = np.arange(win)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * n / (win - 1))  # symmetric hann
    full = np.zeros(n_fft)
    left = (n_fft - win) // 2
    full[left:left + win] = window
    idx = np.arange(n_fft)[None, :] + hop * np.arange(frames)[:, None]
    spectrum = np.fft.rfft(x[idx] * full[None, :], axis=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    mel = power @ slaney_mel(sr, n_fft, n_mels).T
    logmel = np.log(mel + 2.0 ** -24)
    valid = len(samples) // hop + 1
    logmel = logmel[:valid]
    mean = logmel.mean(axis=0)
    std = np.sqrt(((logmel - mean) ** 2).sum(axis=0) / max(valid - 1, 1))
    return (logmel - mean) / (std + 1e-5)


# ----------------------------------------------------------------------------------------------
# Network

def conv2d(x, w, b, stride, pad, groups):
    """x: [Cin, H, W]; w: [Cout, Cin/groups, kh, kw]."""
    cin, h, wd = x.shape
    cout, cpg, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    oh = (h + 2 * pad - kh) // stride + 1
    ow = (wd + 2 * pad - kw) // stride + 1
    out = np.zeros((cout, oh, ow))
    opg = cout // groups
    for o in range(cout):
        g = o // opg
        for ci in range(cpg):
            src = xp[g * cpg + ci]
            for i in range(kh):
                for j in range(kw):
                    out[o] += w[o, ci, i, j] * src[i:i + stride * oh:stride, j:j + stride * ow:stride]
        out[o] += b[o]
    return out


def layer_norm(x, g, b):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + 1e-5) * g + b


def swish(x):
    return x / (1 + np.exp(-x))


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def rel_shift(x):
    h, t1, t2 = x.shape
    x = np.pad(x, ((0, 0), (0, 0), (1, 0)))
    x = x.reshape(h, t2 + 1, t1)
    return x[:, 1:].reshape(h, t1, t2)


def encoder(W, cfg, feats):
    enc = cfg["encoder"]
    d = enc["d_model"]
    heads = enc["n_heads"]
    x = feats[None, :, :]  # [1, T, F]
    x = np.maximum(conv2d(x, W["encoder.pre_encode.conv.0.weight"], W["encoder.pre_encode.conv.0.bias"], 2, 1, 1), 0)
    C = x.shape[0]
    for s in range(1, int(np.log2(enc["subsampling_factor"]))):
        dw, pw = 2 + 3 * (s - 1), 3 + 3 * (s - 1)
        x = conv2d(x, W[f"encoder.pre_encode.conv.{dw}.weight"], W[f"encoder.pre_encode.conv.{dw}.bias"], 2, 1, C)
        x = np.maximum(conv2d(x, W[f"encoder.pre_encode.conv.{pw}.weight"], W[f"encoder.pre_encode.conv.{pw}.bias"],
                              1, 0, 1), 0)
    c, t, f = x.shape
    x = x.transpose(1, 0, 2).reshape(t, c * f)
    x = x @ W["encoder.pre_encode.out.weight"].T + W["encoder.pre_encode.out.bias"]
    if enc.get("xscaling", True):
        x = x * np.sqrt(d)
    T = x.shape[0]
    pos = np.arange(T - 1, -T, -1, dtype=np.float64)[:, None]
    div = np.exp(np.arange(0, d, 2) * -(np.log(10000.0) / d))
    pe = np.zeros((2 * T - 1, d))
    pe[:, 0::2] = np.sin(pos * div)
    pe[:, 1::2] = np.cos(pos * div)
    hd = d // heads

    def lin(name, v):
        y = v @ W[name + ".weight"].reshape(W[name + ".weight"].shape[0], -1).T
        if name + ".bias" in W:
            y = y + W[name + ".bias"]
        return y

    for i in range(enc["n_layers"]):
        p = f"encoder.layers.{i}."
        res = x
        h = layer_norm(res, W[p + "norm_feed_forward1.weight"], W[p + "norm_feed_forward1.bias"])
        h = lin(p + "feed_forward1.linear2", swish(lin(p + "feed_forward1.linear1", h)))
        res = res + 0.5 * h
        h = layer_norm(res, W[p + "norm_self_att.weight"], W[p + "norm_self_att.bias"])
        q = lin(p + "self_attn.linear_q", h).reshape(T, heads, hd)
        k = lin(p + "self_attn.linear_k", h).reshape(T, heads, hd).transpose(1, 0, 2)
        v = lin(p + "self_attn.linear_v", h).reshape(T, heads, hd).transpose(1, 0, 2)
        pp = (pe @ W[p + "self_attn.linear_pos.weight"].T).reshape(2 * T - 1, heads, hd).transpose(1, 0, 2)
        qu = (q + W[p + "self_attn.pos_bias_u"]).transpose(1, 0, 2)
        qv = (q + W[p + "self_attn.pos_bias_v"]).transpose(1, 0, 2)
        ac = qu @ k.transpose(0, 2, 1)
        bd = rel_shift(qv @ pp.transpose(0, 2, 1))[:, :, :T]
        scores = (ac + bd) / np.sqrt(hd)
        scores = np.exp(scores - scores.max(-1, keepdims=True))
        scores /= scores.sum(-1, keepdims=True)
        o = (scores @ v).transpose(1, 0, 2).reshape(T, d)
        res = res + lin(p + "self_attn.linear_out", o)
        h = layer_norm(res, W[p + "norm_conv.weight"], W[p + "norm_conv.bias"])
        h = lin(p + "conv.pointwise_conv1", h)
        h = h[:, :d] * sigmoid(h[:, d:])
        kw = W[p + "conv.depthwise_conv.weight"]  # [d, 1, K]
        K = kw.shape[2]
        hp = np.pad(h, ((K // 2, K // 2), (0, 0)))
        conv = np.zeros_like(h)
        for j in range(K):
            conv += hp[j:j + T] * kw[:, 0, j]
        if p + "conv.depthwise_conv.bias" in W:
            conv += W[p + "conv.depthwise_conv.bias"]
        conv = (conv - W[p + "conv.batch_norm.running_mean"]) / np.sqrt(W[p + "conv.batch_norm.running_var"] + 1e-5)
        conv = conv * W[p + "conv.batch_norm.weight"] + W[p + "conv.batch_norm.bias"]
        res = res + lin(p + "conv.pointwise_conv2", swish(conv))
        h = layer_norm(res, W[p + "norm_feed_forward2.weight"], W[p + "norm_feed_forward2.bias"])
        h = lin(p + "feed_forward2.linear2", swish(lin(p + "feed_forward2.linear1", h)))
        res = res + 0.5 * h
        x = layer_norm(res, W[p + "norm_out.weight"], W[p + "norm_out.bias"])
    return x


class Predictor:
    def __init__(self, W, cfg):
        self.W = W
        self.H = W["decoder.prediction.embed.weight"].shape[1]
        self.L = cfg["decoder"]["prednet"]["pred_rnn_layers"]

    def initial(self):
        return [np.zeros(self.H) for _ in range(self.L)], [np.zeros(self.H) for _ in range(self.L)]

    def step(self, token, state):
        h, c = [s.copy() for s in state[0]], [s.copy() for s in state[1]]
        x = np.zeros(self.H) if token is None else self.W["decoder.prediction.embed.weight"][token]
        p = "decoder.prediction.dec_rnn.lstm."
        for l in range(self.L):
            g = (self.W[f"{p}weight_ih_l{l}"] @ x + self.W[f"{p}bias_ih_l{l}"]
                 + self.W[f"{p}weight_hh_l{l}"] @ h[l] + self.W[f"{p}bias_hh_l{l}"])
            i, f, gg, o = np.split(g, 4)
            c[l] = sigmoid(f) * c[l] + sigmoid(i) * np.tanh(gg)
            h[l] = sigmoid(o) * np.tanh(c[l])
            x = h[l]
        return x, (h, c)


def joint(W, enc_frame, pred_out):
    f = enc_frame @ W["joint.enc.weight"].T + W["joint.enc.bias"]
    g = pred_out @ W["joint.pred.weight"].T + W["joint.pred.bias"]
    return np.maximum(f + g, 0) @ W["joint.joint_net.2.weight"].T + W["joint.joint_net.2.bias"]


def margin(values):
    s = np.sort(values)
    return s[-1] - s[-2] if len(s) > 1 else np.inf


def tdt_greedy(W, cfg, enc, durations, max_symbols):
    V = cfg["decoder"]["vocab_size"]
    pred = Predictor(W, cfg)
    state = pred.initial()
    out, state = pred.step(None, state)
    tokens = []
    min_margin = np.inf
    t = 0
    T = enc.shape[0]
    while t < T:
        symbols = 0
        stay = True
        while stay and symbols < max_symbols:
            logits = joint(W, enc[t], out)
            k = int(np.argmax(logits[:V + 1]))
            dk = int(np.argmax(logits[V + 1:]))
            min_margin = min(min_margin, margin(logits[:V + 1]))
            if len(set(durations)) > 1:
                min_margin = min(min_margin, margin(logits[V + 1:]))
            skip = durations[dk]
            if k == V:
                if skip == 0:
                    skip = 1
            else:
                tokens.append([k, t, skip])
                out, state = pred.step(k, state)
            symbols += 1
            t += skip
            stay = skip == 0
        if stay:
            t += 1
    return tokens, min_margin


def rnnt_greedy(W, cfg, enc, max_symbols):
    """Plain RNN-T greedy decoding: a token keeps the frame, a blank advances it."""
    V = cfg["decoder"]["vocab_size"]
    pred = Predictor(W, cfg)
    state = pred.initial()
    out, state = pred.step(None, state)
    tokens = []
    for t in range(enc.shape[0]):
        for _ in range(max_symbols):
            logits = joint(W, enc[t], out)[:V + 1]
            k = int(np.argmax(logits))
            if k == V:
                break
            tokens.append([k, t, 1])
            out, state = pred.step(k, state)
    return tokens


# ----------------------------------------------------------------------------------------------
# Model files

def make_model(outdir, durations, seed, mels=64, d=64, heads=4, layers=2, channels=16, kernel=9, vocab=30,
               hidden=64, xscaling=True, mlx=False, bias=True, lazy_above=None):
    """lazy_above: tensors of more elements than this are Lazy (drawn from their own seed when
    written) and model.safetensors is left to the caller; None draws everything at once."""
    rng = np.random.default_rng(seed)
    W = {}

    def rnd(name, *shape, scale=None):
        fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else shape[0]
        s = scale if scale is not None else 1 / np.sqrt(fan_in)
        if lazy_above is not None and int(np.prod(shape)) > lazy_above:
            W[name] = Lazy(shape, s, (seed, len(W)))
            return
        W[name] = (rng.standard_normal(shape) * s).astype(np.float16).astype(np.float64)

    rnd("encoder.pre_encode.conv.0.weight", channels, 1, 3, 3)
    rnd("encoder.pre_encode.conv.0.bias", channels, scale=0.1)
    f = (mels - 1) // 2 + 1
    for s in (1, 2):
        dw, pw = 2 + 3 * (s - 1), 3 + 3 * (s - 1)
        rnd(f"encoder.pre_encode.conv.{dw}.weight", channels, 1, 3, 3)
        rnd(f"encoder.pre_encode.conv.{dw}.bias", channels, scale=0.1)
        rnd(f"encoder.pre_encode.conv.{pw}.weight", channels, channels, 1, 1)
        rnd(f"encoder.pre_encode.conv.{pw}.bias", channels, scale=0.1)
        f = (f - 1) // 2 + 1
    rnd("encoder.pre_encode.out.weight", d, channels * f)
    rnd("encoder.pre_encode.out.bias", d, scale=0.1)
    hd = d // heads
    for i in range(layers):
        p = f"encoder.layers.{i}."
        for norm in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
            W[p + norm + ".weight"] = (1 + rng.standard_normal(d) * 0.1).astype(np.float16).astype(np.float64)
            rnd(p + norm + ".bias", d, scale=0.1)
        for ff in ("feed_forward1", "feed_forward2"):
            rnd(p + ff + ".linear1.weight", 4 * d, d)
            rnd(p + ff + ".linear1.bias", 4 * d, scale=0.1)
            rnd(p + ff + ".linear2.weight", d, 4 * d)
            rnd(p + ff + ".linear2.bias", d, scale=0.1)
        for name in ("linear_q", "linear_k", "linear_v", "linear_out"):
            rnd(p + "self_attn." + name + ".weight", d, d)
            rnd(p + "self_attn." + name + ".bias", d, scale=0.1)
        rnd(p + "self_attn.linear_pos.weight", d, d)
        rnd(p + "self_attn.pos_bias_u", heads, hd, scale=0.2)
        rnd(p + "self_attn.pos_bias_v", heads, hd, scale=0.2)
        rnd(p + "conv.pointwise_conv1.weight", 2 * d, d, 1)
        rnd(p + "conv.pointwise_conv1.bias", 2 * d, scale=0.1)
        rnd(p + "conv.depthwise_conv.weight", d, 1, kernel)
        rnd(p + "conv.depthwise_conv.bias", d, scale=0.1)
        W[p + "conv.batch_norm.weight"] = (1 + rng.standard_normal(d) * 0.1).astype(np.float16).astype(np.float64)
        rnd(p + "conv.batch_norm.bias", d, scale=0.1)
        rnd(p + "conv.batch_norm.running_mean", d, scale=0.1)
        W[p + "conv.batch_norm.running_var"] = rng.uniform(0.5, 1.5, d).astype(np.float16).astype(np.float64)
        rnd(p + "conv.pointwise_conv2.weight", d, d, 1)
        rnd(p + "conv.pointwise_conv2.bias", d, scale=0.1)
    rnd("decoder.prediction.embed.weight", vocab + 1, hidden, scale=1.0)
    for l in range(2):
        pfx = "decoder.prediction.dec_rnn.lstm."
        rnd(f"{pfx}weight_ih_l{l}", 4 * hidden, hidden)
        rnd(f"{pfx}weight_hh_l{l}", 4 * hidden, hidden)
        rnd(f"{pfx}bias_ih_l{l}", 4 * hidden, scale=0.1)
        rnd(f"{pfx}bias_hh_l{l}", 4 * hidden, scale=0.1)
        if mlx:  # MLX keeps one bias per LSTM layer
            W[f"{pfx}bias_hh_l{l}"] = np.zeros(4 * hidden)
    rnd("joint.enc.weight", hidden, d)
    rnd("joint.enc.bias", hidden, scale=0.1)
    rnd("joint.pred.weight", hidden, hidden)
    rnd("joint.pred.bias", hidden, scale=0.1)
    rnd("joint.joint_net.2.weight", vocab + 1 + len(durations), hidden, scale=1.0)
    rnd("joint.joint_net.2.bias", vocab + 1 + len(durations), scale=0.5)

    if not bias:
        # use_bias false: the encoder's linear layers and convolution module have no biases.
        for name in list(W):
            if name.startswith("encoder.layers.") and name.endswith(".bias") and (
                    ".feed_forward" in name or ".self_attn.linear_" in name or ".conv.pointwise_conv" in name
                    or ".conv.depthwise_conv" in name):
                del W[name]
    cfg = {
        "sample_rate": 16000,
        "model_defaults": {"enc_hidden": d, "pred_hidden": hidden, "joint_hidden": hidden,
                           "tdt_durations": durations, "num_tdt_durations": len(durations)},
        "preprocessor": {"_target_": "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor",
                         "sample_rate": 16000, "normalize": "per_feature", "window_size": 0.025,
                         "window_stride": 0.01, "window": "hann", "features": mels, "n_fft": 512, "log": True,
                         "frame_splicing": 1, "dither": 1e-05, "pad_to": 0, "pad_value": 0.0},
        "encoder": {"_target_": "nemo.collections.asr.modules.ConformerEncoder", "feat_in": mels,
                    "feat_out": -1, "n_layers": layers, "d_model": d, "subsampling": "dw_striding",
                    "subsampling_factor": 8, "subsampling_conv_channels": channels, "causal_downsampling": False,
                    "ff_expansion_factor": 4, "self_attention_model": "rel_pos", "n_heads": heads,
                    "att_context_size": [-1, -1], "xscaling": xscaling, "untie_biases": True,
                    "pos_emb_max_len": 5000, "conv_kernel_size": kernel, "conv_norm_type": "batch_norm",
                    "conv_context_size": None, "dropout": 0.1, "use_bias": bias},
        "decoder": {"_target_": "nemo.collections.asr.modules.RNNTDecoder", "blank_as_pad": True,
                    "prednet": {"pred_hidden": "${model_defaults.pred_hidden}", "pred_rnn_layers": 2,
                                "dropout": 0.2},
                    "vocab_size": vocab},
        "joint": {"_target_": "nemo.collections.asr.modules.RNNTJoint", "num_classes": vocab,
                  "num_extra_outputs": len(durations),
                  "jointnet": {"joint_hidden": "${model_defaults.joint_hidden}", "activation": "relu",
                               "dropout": 0.2, "encoder_hidden": "${model_defaults.enc_hidden}"}},
        "decoding": {"strategy": "greedy_batch", "model_type": "tdt", "durations": "${model_defaults.tdt_durations}",
                     "greedy": {"max_symbols": 10}},
    }
    if lazy_above is not None and mlx:
        raise ValueError("the MLX layout is written whole")
    os.makedirs(outdir, exist_ok=True)
    letters = "abcdefghijklmnopqrstuvwxyz"
    pieces = ["<unk>"] + [(SPACE if i % 3 == 0 else "") + letters[i % 26] + letters[(i * 7) % 26]
                          for i in range(1, vocab)]
    stored = dict(W)
    if mlx:
        # The MLX conversion: channels-last convolution kernels, one LSTM module per layer, the
        # vocabulary inside the config.
        for name in list(stored):
            if name.endswith(".weight") and stored[name].ndim >= 3:
                stored[name] = np.moveaxis(stored[name], 1, -1)
        pfx = "decoder.prediction.dec_rnn.lstm."
        for l in range(2):
            stored[f"{pfx}{l}.Wx"] = stored.pop(f"{pfx}weight_ih_l{l}")
            stored[f"{pfx}{l}.Wh"] = stored.pop(f"{pfx}weight_hh_l{l}")
            stored[f"{pfx}{l}.bias"] = stored.pop(f"{pfx}bias_ih_l{l}")
            stored.pop(f"{pfx}bias_hh_l{l}")
        cfg["joint"]["vocabulary"] = pieces
        if os.path.exists(os.path.join(outdir, "vocab.txt")):
            os.remove(os.path.join(outdir, "vocab.txt"))
    else:
        with open(os.path.join(outdir, "vocab.txt"), "w", encoding="utf-8") as fh:
            for i, piece in enumerate(pieces):
                fh.write(f"{piece}\t{-float(i)}\n")
    with open(os.path.join(outdir, "config.json"), "w") as fh:
        json.dump(cfg, fh, indent=1)
    if lazy_above is None:
        write_safetensors(os.path.join(outdir, "model.safetensors"), sorted(stored.items()))
    return W, cfg


def load_model(folder):
    with open(os.path.join(folder, "config.json")) as fh:
        cfg = json.load(fh)
    with open(os.path.join(folder, "model.safetensors"), "rb") as fh:
        n = struct.unpack("<Q", fh.read(8))[0]
        header = json.loads(fh.read(n))
        base = 8 + n
        W = {}
        for name, info in header.items():
            if name == "__metadata__":
                continue
            fh.seek(base + info["data_offsets"][0])
            raw = fh.read(info["data_offsets"][1] - info["data_offsets"][0])
            W[name] = np.frombuffer(raw, dtype=np.float16).astype(np.float64).reshape(info["shape"])
    return W, cfg


def main():
    mode = sys.argv[1]
    if mode == "model":
        outdir = sys.argv[2]
        durations = [0, 1, 2, 3, 4]
        seed = 1
        mlx = False
        plain = False
        args = sys.argv[3:]
        while args:
            if args[0] == "--mlx":
                mlx = True
                args = args[1:]
                continue
            if args[0] == "--plain":
                plain = True
                args = args[1:]
                continue
            if args[0] == "--durations":
                durations = [int(v) for v in args[1].split(",")]
            elif args[0] == "--seed":
                seed = int(args[1])
            args = args[2:]
        # Retries seeds until no decision is a near tie, so that float32 and float64 decode alike.
        for attempt in range(50):
            W, cfg = make_model(outdir, durations, seed + 1000 * attempt, mlx=mlx, bias=not plain,
                                xscaling=not plain)
            rng = np.random.default_rng(seed + 7)
            feats = rng.standard_normal((403, cfg["preprocessor"]["features"]))
            enc = encoder(W, cfg, feats)
            tokens, min_margin = tdt_greedy(W, cfg, enc, durations, 10)
            if min_margin > 2e-3:
                break
        pred = Predictor(W, cfg)
        out, _ = pred.step(None, pred.initial())
        ref = {"frames": int(feats.shape[0]), "encoded": enc.reshape(-1).tolist(), "encodedFrames": int(enc.shape[0]),
               "joint": [joint(W, enc[t], out).tolist() for t in (0, enc.shape[0] - 1)],
               "tokens": tokens, "rnnt": rnnt_greedy(W, cfg, enc, 1)}
        feats.astype(np.float32).tofile(os.path.join(outdir, "features.bin"))
        with open(os.path.join(outdir, "reference.json"), "w") as fh:
            json.dump(ref, fh)
    elif mode == "features":
        samples = np.fromfile(sys.argv[2], dtype=np.float32).astype(np.float64)
        features(samples, 128).tofile(sys.argv[3])
    elif mode == "decode":
        W, cfg = load_model(sys.argv[2])
        samples = np.fromfile(sys.argv[3], dtype=np.float32).astype(np.float64)
        feats = features(samples, cfg["preprocessor"]["features"])
        enc = encoder(W, cfg, feats)
        tokens, min_margin = tdt_greedy(W, cfg, enc, cfg["model_defaults"]["tdt_durations"], 10)
        with open(sys.argv[4], "w") as fh:
            json.dump({"tokens": tokens, "margin": min_margin}, fh)
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
