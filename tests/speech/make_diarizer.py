#!/usr/bin/env python3
"""Writes diarizer model folders (segmentation/model.safetensors, embedding/pytorch_model.bin) and
float64 NumPy forward passes of both networks, written from the published architectures: a
learnable band-pass filter bank (windowed sinc differences, even and odd filters), two
convolutions, each max-pooled by 3, instance-normalised and leaky-ReLU, a bidirectional LSTM stack
(gates i, f, g, o) with leaky-ReLU linear heads and a log-softmax over powerset classes; a ResNet
with batch norm and basic blocks over (frequency, time), mean and unbiased deviation pooling over
time and a linear embedding layer.

Usage: make_diarizer.py random OUTDIR   tiny random networks, plus reference/: waveform.f32,
                                        segmentation.f64 (frames x 7), features.f32 (frames x 80),
                                        embedding.f64, and segmentation-plain.safetensors (the same
                                        network without the "model." prefix)
       make_diarizer.py wrongshape OUTDIR  a classifier with the wrong number of classes
       make_diarizer.py fbank OUTDIR     signal.f32 and its filter-bank features fbank.f64 (frames x 80)
       make_diarizer.py vad OUTDIR      a segmentation network built by hand to mark loud stretches
                                        as the first speaker and silence as nobody; random embedding
"""
import json
import os
import struct
import sys

import numpy as np

MELS = 80


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inference"))
import make_models  # noqa: E402


def write_safetensors(path, tensors):
    make_models.write_safetensors(path, [(name, "F32", array.shape, np.ascontiguousarray(array, dtype=np.float32).tobytes())
                                         for name, array in tensors.items()])


def f32(a):
    return np.asarray(a, dtype=np.float32).astype(np.float64)


# ---- segmentation -------------------------------------------------------------------------------

KERNEL = 251
SHIFT = 0.65  # lifts every stretch louder than silence above zero at each normalisation
THRESH = -0.75
SEG = "model."


def sinc_tensors(t, low_hz, band_hz, convs, rng=None, shift=0.0):
    """convs: (out, in, kernel) of the two convolutions after the filter bank; weights drawn from
    rng, or averaging filters without rng."""
    bands = len(low_hz)
    t["sincnet.wav_norm1d.weight"] = np.array([1.0 if rng is None else rng.uniform(0.5, 1.5)])
    t["sincnet.wav_norm1d.bias"] = np.array([0.0 if rng is None else rng.normal(0, 0.1)])
    t["sincnet.conv1d.0.filterbank.low_hz_"] = np.asarray(low_hz, dtype=np.float64).reshape(-1, 1)
    t["sincnet.conv1d.0.filterbank.band_hz_"] = np.asarray(band_hz, dtype=np.float64).reshape(-1, 1)
    half = KERNEL // 2
    t["sincnet.conv1d.0.filterbank.n_"] = (2 * np.pi * np.arange(-half, 0.0) / 16000).reshape(1, -1)
    t["sincnet.conv1d.0.filterbank.window_"] = np.hamming(KERNEL)[:half]
    channels = [2 * bands] + [c[0] for c in convs]
    for k, (cout, cin, kernel) in enumerate(convs, start=1):
        if rng is None:
            t[f"sincnet.conv1d.{k}.weight"] = np.full((cout, cin, kernel), 1.0 / (cin * kernel))
            t[f"sincnet.conv1d.{k}.bias"] = np.zeros(cout)
        else:
            t[f"sincnet.conv1d.{k}.weight"] = rng.normal(0, 1 / np.sqrt(cin * kernel), (cout, cin, kernel))
            t[f"sincnet.conv1d.{k}.bias"] = rng.normal(0, 0.1, cout)
    for k, c in enumerate(channels):
        t[f"sincnet.norm1d.{k}.weight"] = np.ones(c) if rng is None else rng.uniform(0.5, 1.5, c)
        t[f"sincnet.norm1d.{k}.bias"] = np.full(c, shift) if rng is None else rng.normal(0, 0.1, c)
    return channels[-1]


def random_segmentation(rng, hidden=8, layers=2, heads=(12, 10), classes=7):
    t = {}
    width = sinc_tensors(t, rng.uniform(30, 3000, 4), rng.uniform(50, 1500, 4), [(6, 8, 5), (6, 6, 5)], rng)
    for l in range(layers):
        for suffix in ("", "_reverse"):
            s = f"_l{l}{suffix}"
            t["lstm.weight_ih" + s] = rng.normal(0, 0.3, (4 * hidden, width))
            t["lstm.weight_hh" + s] = rng.normal(0, 0.3, (4 * hidden, hidden))
            t["lstm.bias_ih" + s] = rng.normal(0, 0.2, 4 * hidden)
            t["lstm.bias_hh" + s] = rng.normal(0, 0.2, 4 * hidden)
        width = 2 * hidden
    for k, n in enumerate(heads):
        t[f"linear.{k}.weight"] = rng.normal(0, 0.4, (n, width))
        t[f"linear.{k}.bias"] = rng.normal(0, 0.1, n)
        width = n
    t["classifier.weight"] = rng.normal(0, 0.5, (classes, width))
    t["classifier.bias"] = rng.normal(0, 0.1, classes)
    return {k: f32(v) for k, v in t.items()}


def vad_segmentation():
    """Averaging convolutions leave one feature: how loud a stretch is against the chunk's mean.
    One hidden unit thresholds it: loud stretches go to speaker 0, the rest to nobody."""
    t = {}
    width = sinc_tensors(t, [100, 400, 1000, 2500], [250, 550, 1450, 2950], [(6, 8, 5), (6, 6, 5)], shift=SHIFT)
    for suffix in ("", "_reverse"):
        s = f"_l0{suffix}"
        w = np.zeros((4, width))
        w[2, :] = 10.0 / width  # cell input: ten times the mean feature
        t["lstm.weight_ih" + s] = w
        t["lstm.weight_hh" + s] = np.zeros((4, 1))
        t["lstm.bias_ih" + s] = np.array([20.0, -20.0, THRESH, 20.0])  # input open, forget shut, threshold, output open
        t["lstm.bias_hh" + s] = np.zeros(4)
    c = np.zeros((7, 2))
    c[0] = [-10, -10]
    c[1] = [10, 10]
    t["classifier.weight"] = c
    t["classifier.bias"] = np.array([0.0, 0.0, -30, -30, -30, -30, -30])
    return {k: f32(v) for k, v in t.items()}


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def band_pass_filters(t):
    low = 50 + np.abs(t["sincnet.conv1d.0.filterbank.low_hz_"])
    high = np.clip(low + 50 + np.abs(t["sincnet.conv1d.0.filterbank.band_hz_"]), 50, 8000)
    band = (high - low)[:, 0]
    half = KERNEL // 2
    n = (2 * np.pi * np.arange(-half, 0.0) / 16000)[None, :]
    window = np.hamming(KERNEL)[:half]
    left = (np.sin(high @ n) - np.sin(low @ n)) / (n / 2) * window
    even = np.concatenate([left, 2 * band[:, None], left[:, ::-1]], axis=1) / (2 * band[:, None])
    left = (np.cos(low @ n) - np.cos(high @ n)) / (n / 2) * window
    odd = np.concatenate([left, np.zeros((len(band), 1)), -left[:, ::-1]], axis=1) / (2 * band[:, None])
    return np.concatenate([even, odd])


def instance_norm(x, w, b):
    m = x.mean(axis=1, keepdims=True)
    v = x.var(axis=1, keepdims=True)
    return (x - m) / np.sqrt(v + 1e-5) * w[:, None] + b[:, None]


def conv1d(x, w, stride=1):
    cout, cin, k = w.shape
    frames = (x.shape[1] - k) // stride + 1
    idx = np.arange(k)[None, :] + stride * np.arange(frames)[:, None]  # frames x k
    return np.einsum("ock,ctk->ot", w, x[:, idx])


def sincnet_forward(t, waveform):
    x = instance_norm(waveform[None, :].astype(np.float64), t["sincnet.wav_norm1d.weight"], t["sincnet.wav_norm1d.bias"])
    k = 0
    while f"sincnet.norm1d.{k}.weight" in t:
        if k == 0:
            y = np.abs(conv1d(x, band_pass_filters(t)[:, None, :], 10))
        else:
            y = conv1d(x, t[f"sincnet.conv1d.{k}.weight"]) + t[f"sincnet.conv1d.{k}.bias"][:, None]
        frames = y.shape[1] // 3
        y = y[:, :3 * frames].reshape(y.shape[0], frames, 3).max(axis=2)
        y = instance_norm(y, t[f"sincnet.norm1d.{k}.weight"], t[f"sincnet.norm1d.{k}.bias"])
        x = np.where(y > 0, y, 0.01 * y)
        k += 1
    return x.T  # frames x features


def lstm_direction(t, s, x):
    wih, whh = t["lstm.weight_ih" + s], t["lstm.weight_hh" + s]
    b = t["lstm.bias_ih" + s] + t["lstm.bias_hh" + s]
    hidden = whh.shape[1]
    h = np.zeros(hidden)
    c = np.zeros(hidden)
    out = np.zeros((x.shape[0], hidden))
    for step in range(x.shape[0]):
        g = wih @ x[step] + whh @ h + b
        i, f, cell, o = sigmoid(g[:hidden]), sigmoid(g[hidden:2 * hidden]), np.tanh(g[2 * hidden:3 * hidden]), sigmoid(g[3 * hidden:])
        c = f * c + i * cell
        h = o * np.tanh(c)
        out[step] = h
    return out


def segmentation_forward(t, waveform):
    x = sincnet_forward(t, waveform)
    l = 0
    while f"lstm.weight_ih_l{l}" in t:
        fwd = lstm_direction(t, f"_l{l}", x)
        bwd = lstm_direction(t, f"_l{l}_reverse", x[::-1])[::-1]
        x = np.concatenate([fwd, bwd], axis=1)
        l += 1
    k = 0
    while f"linear.{k}.weight" in t:
        x = x @ t[f"linear.{k}.weight"].T + t[f"linear.{k}.bias"]
        x = np.where(x > 0, x, 0.01 * x)
        k += 1
    x = x @ t["classifier.weight"].T + t["classifier.bias"]
    m = x.max(axis=1, keepdims=True)
    return x - m - np.log(np.exp(x - m).sum(axis=1, keepdims=True))


# ---- embedding ----------------------------------------------------------------------------------

def random_embedding(rng, channels=(4, 8, 8, 8), blocks=(1, 2, 1, 1), dim=16, prefix="resnet."):
    t = {}

    def conv_bn(conv, bn, cin, cout, k):
        t[conv + ".weight"] = rng.normal(0, np.sqrt(2.0 / (cin * k * k)), (cout, cin, k, k))
        t[bn + ".weight"] = rng.uniform(0.5, 1.5, cout)
        t[bn + ".bias"] = rng.normal(0, 0.1, cout)
        t[bn + ".running_mean"] = rng.normal(0, 0.1, cout)
        t[bn + ".running_var"] = rng.uniform(0.5, 2.0, cout)
        t[bn + ".num_batches_tracked"] = np.zeros(())

    conv_bn(prefix + "conv1", prefix + "bn1", 1, channels[0], 3)
    cin = channels[0]
    for layer, (cout, count) in enumerate(zip(channels, blocks), start=1):
        for b in range(count):
            name = f"{prefix}layer{layer}.{b}"
            stride = 2 if (b == 0 and layer > 1) else 1
            conv_bn(name + ".conv1", name + ".bn1", cin, cout, 3)
            conv_bn(name + ".conv2", name + ".bn2", cout, cout, 3)
            if stride != 1 or cin != cout:
                conv_bn(name + ".shortcut.0", name + ".shortcut.1", cin, cout, 1)
            cin = cout
    pooled = cin * (MELS // 8)
    t[prefix + "seg_1.weight"] = rng.normal(0, 1 / np.sqrt(2 * pooled), (dim, 2 * pooled))
    t[prefix + "seg_1.bias"] = rng.normal(0, 0.1, dim)
    return {k: f32(v) for k, v in t.items()}


def conv2d(x, w, stride, pad):
    cin, h, wd = x.shape
    cout, _, k, _ = w.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    ho = (h + 2 * pad - k) // stride + 1
    wo = (wd + 2 * pad - k) // stride + 1
    out = np.zeros((cout, ho, wo))
    for ky in range(k):
        for kx in range(k):
            patch = xp[:, ky:ky + stride * ho:stride, kx:kx + stride * wo:stride]
            out += np.einsum("oc,chw->ohw", w[:, :, ky, kx], patch)
    return out


def batch_norm(t, name, x):
    scale = t[name + ".weight"] / np.sqrt(t[name + ".running_var"] + 1e-5)
    return (x - t[name + ".running_mean"][:, None, None]) * scale[:, None, None] + t[name + ".bias"][:, None, None]


def embedding_forward(t, features, prefix="resnet."):
    x = (features - features.mean(axis=0)).T[None]  # 1 x freq x time
    relu = lambda v: np.maximum(v, 0)
    x = relu(batch_norm(t, prefix + "bn1", conv2d(x, t[prefix + "conv1.weight"], 1, 1)))
    layer = 1
    while f"{prefix}layer{layer}.0.conv1.weight" in t:
        b = 0
        while f"{prefix}layer{layer}.{b}.conv1.weight" in t:
            n = f"{prefix}layer{layer}.{b}"
            stride = 2 if (b == 0 and layer > 1) else 1
            y = relu(batch_norm(t, n + ".bn1", conv2d(x, t[n + ".conv1.weight"], stride, 1)))
            y = batch_norm(t, n + ".bn2", conv2d(y, t[n + ".conv2.weight"], 1, 1))
            if n + ".shortcut.0.weight" in t:
                y += batch_norm(t, n + ".shortcut.1", conv2d(x, t[n + ".shortcut.0.weight"], stride, 0))
            else:
                y += x
            x = relu(y)
            b += 1
        layer += 1
    c, f, time = x.shape
    x = x.reshape(c * f, time)
    stats = np.concatenate([x.mean(axis=1), np.sqrt(x.var(axis=1, ddof=1) + 1e-7)])
    return t[prefix + "seg_1.weight"] @ stats + t[prefix + "seg_1.bias"]


def kaldi_fbank(signal):
    """Kaldi's fbank: frames inside the signal, DC removed, pre-emphasis, Hamming, 512-point power,
    80 triangles on the mel scale between 20 Hz and Nyquist, natural log floored at float epsilon."""
    x = signal.astype(np.float64) * 32768
    frames = 1 + (len(x) - 400) // 160
    idx = np.arange(400)[None, :] + 160 * np.arange(frames)[:, None]
    f = x[idx]
    f = f - f.mean(axis=1, keepdims=True)
    f = f - 0.97 * np.concatenate([f[:, :1], f[:, :-1]], axis=1)
    f = f * (0.54 - 0.46 * np.cos(2 * np.pi * np.arange(400) / 399))
    power = np.abs(np.fft.rfft(np.pad(f, ((0, 0), (0, 112))), axis=1)) ** 2
    mel = lambda hz: 1127 * np.log(1 + hz / 700)
    low, high = mel(20), mel(8000)
    delta = (high - low) / (MELS + 1)
    bins = mel(np.arange(256) * 16000 / 512)
    bank = np.zeros((MELS, 257))
    for m in range(MELS):
        left, centre, right = low + m * delta, low + (m + 1) * delta, low + (m + 2) * delta
        bank[m, :256] = np.maximum(0, np.minimum((bins - left) / (centre - left), (right - bins) / (right - centre)))
    return np.log(np.maximum(power @ bank.T, np.finfo(np.float32).eps))


def main():
    mode, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    if mode == "fbank":
        rng = np.random.default_rng(5)
        t = np.arange(7000) / 16000
        signal = (0.3 * np.sin(2 * np.pi * 440 * t) + 0.05 * rng.normal(size=t.size) + 0.02).astype(np.float32)
        signal[3000:3800] = 0  # digital silence inside a frame floors the log
        signal.tofile(os.path.join(out, "signal.f32"))
        kaldi_fbank(signal).tofile(os.path.join(out, "fbank.f64"))
        return
    rng = np.random.default_rng(20261218)
    if mode == "vad":
        seg = vad_segmentation()
    else:  # "wrongshape": five classes where three speakers, two at once, need seven
        seg = random_segmentation(rng, classes=7 if mode == "random" else 5)
    emb = random_embedding(rng)
    os.makedirs(os.path.join(out, "segmentation"), exist_ok=True)
    os.makedirs(os.path.join(out, "embedding"), exist_ok=True)
    write_safetensors(os.path.join(out, "segmentation", "model.safetensors"), {SEG + k: v for k, v in seg.items()})
    write_embedding(os.path.join(out, "embedding", "pytorch_model.bin"), emb)
    if mode != "random":
        return
    ref = os.path.join(out, "reference")
    os.makedirs(ref, exist_ok=True)
    write_safetensors(os.path.join(ref, "segmentation-plain.safetensors"), seg)
    t = np.arange(12000) / 16000
    waveform = f32(0.2 * np.sin(2 * np.pi * 220 * t) * (1 + np.sin(2 * np.pi * 3 * t)) + 0.05 * rng.normal(size=t.size))
    waveform.astype(np.float32).tofile(os.path.join(ref, "waveform.f32"))
    segmentation_forward(seg, waveform).astype(np.float64).tofile(os.path.join(ref, "segmentation.f64"))
    frames = 37
    features = f32(rng.normal(2.0, 3.0, (frames, MELS)))
    features.astype(np.float32).tofile(os.path.join(ref, "features.f32"))
    embedding_forward(emb, features).astype(np.float64).tofile(os.path.join(ref, "embedding.f64"))


def write_embedding(path, tensors):
    """The published embedding network is a training checkpoint written by torch.save: the weights
    under "state_dict" beside the trainer's own objects (written here as the reader's tests do)."""
    import make_torch_checkpoints as torch_file
    weights = torch_file.state_dict(
        (name, torch_file.tensor("I64" if name.endswith("num_batches_tracked") else "F32", value))
        for name, value in tensors.items())
    torch_file.checkpoint(path, {
        "pyannote.audio": {"versions": {"torch": torch_file.TorchVersion("2.1.1"), "pyannote.audio": "3.1.0"},
                           "architecture": {"module": "pyannote.audio.models.embedding.wespeaker",
                                            "class": "WeSpeakerResNet34"},
                           "task": torch_file.TrainingTask(torch_file.Problem.REPRESENTATION, 5.0)},
        "state_dict": weights,
        "hyper_parameters": {"sample_rate": 16000, "num_mel_bins": 80},
        "epoch": 0,
    }, prefix="pytorch_model")


if __name__ == "__main__":
    main()
