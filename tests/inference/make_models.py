#!/usr/bin/env python3
"""Writes tiny random decoder models (Llama/SmolLM, Qwen2.5, Qwen3) as real safetensors +
config.json folders, fp32 and MLX-quantised, and an independent float64 forward pass of each
written from the published architectures. Also writes a one-layer known-answer model.

Usage: make_models.py OUTDIR
Each model folder gets reference.json {"tokens": [...]} and reference.bin (float64 logits of
every position, row-major [tokens][vocab]).
"""
import json
import os
import struct
import sys

import numpy as np

VOCAB = 96


def write_safetensors(path, tensors):
    """tensors: list of (name, dtype-string, shape, bytes)."""
    header = {"__metadata__": {"format": "mlx"}}
    offset = 0
    blobs = []
    for name, dtype, shape, data in tensors:
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)


def to_bf16(values):
    """Rounds float32 to bfloat16 (nearest even); returns (uint16 bits, float64 values)."""
    bits = np.asarray(values, dtype=np.float32).view(np.uint32).astype(np.uint64)
    rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)
    back = (rounded.astype(np.uint32) << 16).view(np.float32).astype(np.float64)
    return rounded, back


def quantize(w, bits, group):
    """Affine group quantisation as MLX stores it: w ≈ scale * q + bias per group along a row.
    Returns packed uint32 words, float16 scales and biases, and the exact dequantised matrix."""
    rows, cols = w.shape
    levels = (1 << bits) - 1
    g = w.reshape(rows, cols // group, group)
    lo = g.min(axis=2)
    hi = g.max(axis=2)
    scale = ((hi - lo) / levels).astype(np.float16)
    scale = np.where(scale == 0, np.float16(1), scale)
    bias = lo.astype(np.float16)
    q = np.clip(np.rint((g - bias[..., None].astype(np.float64)) / scale[..., None].astype(np.float64)), 0, levels)
    q = q.astype(np.uint32).reshape(rows, cols)
    per_word = 32 // bits
    words = np.zeros((rows, cols // per_word), dtype=np.uint32)
    for k in range(per_word):
        words |= q[:, k::per_word] << np.uint32(bits * k)
    deq = scale.astype(np.float64)[..., None] * q.reshape(rows, cols // group, group) + bias.astype(np.float64)[..., None]
    return words, scale, bias, deq.reshape(rows, cols)


def unpack(words, bits, cols):
    """Independent unpacking of MLX codes (element j in word j*bits/32, low bits first)."""
    per_word = 32 // bits
    mask = (1 << bits) - 1
    out = np.zeros((words.shape[0], cols), dtype=np.uint32)
    for j in range(cols):
        out[:, j] = (words[:, j // per_word] >> np.uint32(bits * (j % per_word))) & np.uint32(mask)
    return out


def rmsnorm(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def rope(x, positions, theta):
    # x: [T, heads, hd]; halves layout (rotate_half)
    hd = x.shape[-1]
    inv = theta ** (-np.arange(0, hd, 2, dtype=np.float64) / hd)
    angles = positions[:, None] * inv[None, :]
    cos = np.concatenate([np.cos(angles)] * 2, axis=-1)[:, None, :]
    sin = np.concatenate([np.sin(angles)] * 2, axis=-1)[:, None, :]
    half = hd // 2
    rotated = np.concatenate([-x[..., half:], x[..., :half]], axis=-1)
    return x * cos + rotated * sin


def forward(cfg, W, tokens):
    H = cfg["hidden_size"]
    nh = cfg["num_attention_heads"]
    nkv = cfg["num_key_value_heads"]
    hd = cfg.get("head_dim", H // nh)
    eps = cfg["rms_norm_eps"]
    theta = cfg["rope_theta"]
    T = len(tokens)
    pos = np.arange(T, dtype=np.float64)
    x = W["model.embed_tokens.weight"][tokens]
    for l in range(cfg["num_hidden_layers"]):
        p = f"model.layers.{l}."
        h = rmsnorm(x, W[p + "input_layernorm.weight"], eps)
        q = h @ W[p + "self_attn.q_proj.weight"].T
        k = h @ W[p + "self_attn.k_proj.weight"].T
        v = h @ W[p + "self_attn.v_proj.weight"].T
        if p + "self_attn.q_proj.bias" in W:
            q = q + W[p + "self_attn.q_proj.bias"]
            k = k + W[p + "self_attn.k_proj.bias"]
            v = v + W[p + "self_attn.v_proj.bias"]
        q = q.reshape(T, nh, hd)
        k = k.reshape(T, nkv, hd)
        v = v.reshape(T, nkv, hd)
        if cfg["model_type"] == "qwen3":
            q = rmsnorm(q, W[p + "self_attn.q_norm.weight"], eps)
            k = rmsnorm(k, W[p + "self_attn.k_norm.weight"], eps)
        q = rope(q, pos, theta)
        k = rope(k, pos, theta)
        k = np.repeat(k, nh // nkv, axis=1)
        v = np.repeat(v, nh // nkv, axis=1)
        scores = np.einsum("thd,shd->hts", q, k) / np.sqrt(hd)
        scores = np.where(np.tril(np.ones((T, T), dtype=bool))[None], scores, -np.inf)
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        attn = np.einsum("hts,shd->thd", scores, v).reshape(T, nh * hd)
        x = x + attn @ W[p + "self_attn.o_proj.weight"].T
        h = rmsnorm(x, W[p + "post_attention_layernorm.weight"], eps)
        gate = h @ W[p + "mlp.gate_proj.weight"].T
        up = h @ W[p + "mlp.up_proj.weight"].T
        x = x + (gate / (1 + np.exp(-gate)) * up) @ W[p + "mlp.down_proj.weight"].T
    x = rmsnorm(x, W["model.norm.weight"], eps)
    head = W["model.embed_tokens.weight"] if cfg["tie_word_embeddings"] else W["lm_head.weight"]
    return x @ head.T


FAMILIES = {
    "llama": dict(model_type="llama", hidden_size=128, intermediate_size=256, num_hidden_layers=2,
                  num_attention_heads=4, num_key_value_heads=2, rms_norm_eps=1e-5, rope_theta=100000.0,
                  tie_word_embeddings=False, bos_token_id=1, eos_token_id=2),
    "qwen2": dict(model_type="qwen2", hidden_size=128, intermediate_size=256, num_hidden_layers=2,
                  num_attention_heads=4, num_key_value_heads=1, rms_norm_eps=1e-6, rope_theta=1000000.0,
                  tie_word_embeddings=True, bos_token_id=None, eos_token_id=[3, 4]),
    "qwen3": dict(model_type="qwen3", hidden_size=128, intermediate_size=192, num_hidden_layers=3,
                  num_attention_heads=4, num_key_value_heads=2, head_dim=48, rms_norm_eps=1e-6,
                  rope_theta=1000000.0, tie_word_embeddings=True, attention_bias=False,
                  bos_token_id=None, eos_token_id=5),
}


def random_weights(cfg, rng):
    H = cfg["hidden_size"]
    I = cfg["intermediate_size"]
    nh = cfg["num_attention_heads"]
    nkv = cfg["num_key_value_heads"]
    hd = cfg.get("head_dim", H // nh)
    W = {"model.embed_tokens.weight": rng.normal(0, 1, (VOCAB, H))}
    for l in range(cfg["num_hidden_layers"]):
        p = f"model.layers.{l}."
        W[p + "input_layernorm.weight"] = 1 + 0.1 * rng.normal(size=H)
        W[p + "post_attention_layernorm.weight"] = 1 + 0.1 * rng.normal(size=H)
        W[p + "self_attn.q_proj.weight"] = rng.normal(0, 0.5 / np.sqrt(H), (nh * hd, H))
        W[p + "self_attn.k_proj.weight"] = rng.normal(0, 0.5 / np.sqrt(H), (nkv * hd, H))
        W[p + "self_attn.v_proj.weight"] = rng.normal(0, 1 / np.sqrt(H), (nkv * hd, H))
        W[p + "self_attn.o_proj.weight"] = rng.normal(0, 1 / np.sqrt(nh * hd), (H, nh * hd))
        if cfg["model_type"] == "qwen2":
            W[p + "self_attn.q_proj.bias"] = 0.2 * rng.normal(size=nh * hd)
            W[p + "self_attn.k_proj.bias"] = 0.2 * rng.normal(size=nkv * hd)
            W[p + "self_attn.v_proj.bias"] = 0.2 * rng.normal(size=nkv * hd)
        if cfg["model_type"] == "qwen3":
            W[p + "self_attn.q_norm.weight"] = 1 + 0.1 * rng.normal(size=hd)
            W[p + "self_attn.k_norm.weight"] = 1 + 0.1 * rng.normal(size=hd)
        W[p + "mlp.gate_proj.weight"] = rng.normal(0, 1 / np.sqrt(H), (I, H))
        W[p + "mlp.up_proj.weight"] = rng.normal(0, 1 / np.sqrt(H), (I, H))
        W[p + "mlp.down_proj.weight"] = rng.normal(0, 1 / np.sqrt(I), (H, I))
    W["model.norm.weight"] = 1 + 0.1 * rng.normal(size=H)
    if not cfg["tie_word_embeddings"]:
        W["lm_head.weight"] = rng.normal(0, 1 / np.sqrt(H), (VOCAB, H))
    return {k: v.astype(np.float32).astype(np.float64) for k, v in W.items()}


def write_model(folder, cfg, W, quant, tokens, shards=1):
    """quant: None for fp32, else (bits, group). Returns the weights the file really holds."""
    os.makedirs(folder, exist_ok=True)
    config = dict(cfg, vocab_size=VOCAB, hidden_act="silu", max_position_embeddings=4096)
    if quant:
        config["quantization"] = {"group_size": quant[1], "bits": quant[0]}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    if cfg["model_type"] == "qwen2":
        # Chat models name their end-of-turn token here as well; 4 repeats config.json's.
        with open(os.path.join(folder, "generation_config.json"), "w") as f:
            json.dump({"eos_token_id": [4, 6, 100000], "do_sample": True}, f)
    tensors = []
    stored = {}
    for name, value in W.items():
        if quant and value.ndim == 2:
            words, scale, bias, deq = quantize(value, quant[0], quant[1])
            assert np.array_equal(unpack(words, quant[0], value.shape[1]),
                                  np.rint((deq.reshape(value.shape[0], -1, quant[1]) - bias.astype(np.float64)[..., None])
                                          / scale.astype(np.float64)[..., None]).reshape(value.shape))
            base = name[: -len(".weight")]
            tensors.append((name, "U32", words.shape, words.astype("<u4").tobytes()))
            tensors.append((base + ".scales", "F16", scale.shape, scale.astype("<f2").tobytes()))
            tensors.append((base + ".biases", "F16", bias.shape, bias.astype("<f2").tobytes()))
            stored[name] = deq
        elif quant:
            bits, back = to_bf16(value)
            tensors.append((name, "BF16", value.shape, bits.astype("<u2").tobytes()))
            stored[name] = back
        else:
            tensors.append((name, "F32", value.shape, value.astype("<f4").tobytes()))
            stored[name] = value
    if quant and cfg["model_type"] == "llama":
        # A leading tensor of 6 bytes leaves every later tensor unaligned: the reader must cope, and
        # must skip tensors the architecture does not use.
        tensors.insert(0, ("model.unused_marker", "F16", (3,), np.zeros(3, "<f2").tobytes()))
    per = (len(tensors) + shards - 1) // shards
    for s in range(shards):
        part = tensors[s * per:(s + 1) * per]
        write_safetensors(os.path.join(folder, f"model-{s + 1:05d}-of-{shards:05d}.safetensors"), part)
    logits = forward(config, stored, np.array(tokens))
    with open(os.path.join(folder, "reference.json"), "w") as f:
        json.dump({"tokens": tokens}, f)
    logits.astype("<f8").tofile(os.path.join(folder, "reference.bin"))
    return stored


def write_random_quantized(folder, cfg, bits, group, seed=1):
    """A real-size MLX-quantised decoder folder (config.json, model.safetensors) with random codes,
    scales and biases drawn tensor by tensor: no float copy of the network is ever held, so a
    0.5B-parameter model is written in well under a gigabyte of memory. cfg: the family's config
    with the real sizes (hidden_size, intermediate_size, num_hidden_layers, heads, vocab_size...).
    Codes are uniform, so each weight has the standard deviation of a fan-in-scaled normal."""
    os.makedirs(folder, exist_ok=True)
    config = dict(cfg, quantization={"group_size": group, "bits": bits})
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    H = cfg["hidden_size"]
    I = cfg["intermediate_size"]
    nh = cfg["num_attention_heads"]
    nkv = cfg["num_key_value_heads"]
    hd = cfg.get("head_dim", H // nh)
    levels = (1 << bits) - 1
    code_std = np.sqrt(((levels + 1) ** 2 - 1) / 12.0)  # of a uniform code 0..levels
    specs = []  # (name, dtype, shape, produce(rng) -> bytes)

    def matrix(name, rows, cols, std):
        base = name[: -len(".weight")]
        step = std / code_std

        def codes(rng):
            return rng.integers(0, 1 << 32, (rows, cols * bits // 32), dtype=np.uint32).astype("<u4").tobytes()

        def scales(rng):
            return (step * (1 + 0.1 * rng.standard_normal((rows, cols // group)))).astype("<f2").tobytes()

        def biases(rng):
            return np.full((rows, cols // group), -step * levels / 2, dtype="<f2").tobytes()

        specs.append((name, "U32", (rows, cols * bits // 32), codes))
        specs.append((base + ".scales", "F16", (rows, cols // group), scales))
        specs.append((base + ".biases", "F16", (rows, cols // group), biases))

    def vector(name, n, offset, std):
        specs.append((name, "BF16", (n,),
                      lambda rng: to_bf16(offset + std * rng.standard_normal(n))[0].astype("<u2").tobytes()))

    matrix("model.embed_tokens.weight", cfg["vocab_size"], H, 1.0)
    for l in range(cfg["num_hidden_layers"]):
        p = f"model.layers.{l}."
        vector(p + "input_layernorm.weight", H, 1, 0.1)
        vector(p + "post_attention_layernorm.weight", H, 1, 0.1)
        matrix(p + "self_attn.q_proj.weight", nh * hd, H, 0.5 / np.sqrt(H))
        matrix(p + "self_attn.k_proj.weight", nkv * hd, H, 0.5 / np.sqrt(H))
        matrix(p + "self_attn.v_proj.weight", nkv * hd, H, 1 / np.sqrt(H))
        matrix(p + "self_attn.o_proj.weight", H, nh * hd, 1 / np.sqrt(nh * hd))
        if cfg["model_type"] == "qwen2":
            vector(p + "self_attn.q_proj.bias", nh * hd, 0, 0.2)
            vector(p + "self_attn.k_proj.bias", nkv * hd, 0, 0.2)
            vector(p + "self_attn.v_proj.bias", nkv * hd, 0, 0.2)
        matrix(p + "mlp.gate_proj.weight", I, H, 1 / np.sqrt(H))
        matrix(p + "mlp.up_proj.weight", I, H, 1 / np.sqrt(H))
        matrix(p + "mlp.down_proj.weight", H, I, 1 / np.sqrt(I))
    vector("model.norm.weight", H, 1, 0.1)
    if not cfg["tie_word_embeddings"]:
        matrix("lm_head.weight", cfg["vocab_size"], H, 1 / np.sqrt(H))
    sizes = {"U32": 4, "F16": 2, "BF16": 2}
    header = {"__metadata__": {"format": "mlx"}}
    offset = 0
    for name, dtype, shape, _ in specs:
        size = sizes[dtype] * int(np.prod(shape))
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(os.path.join(folder, "model.safetensors"), "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for index, (_, _, _, produce) in enumerate(specs):
            f.write(produce(np.random.default_rng((seed, index))))


def write_copy_model(folder):
    """One layer whose attention averages the embeddings of the prefix (queries and keys are zero)
    and whose output projection amplifies that average: the argmax at each position is the most
    frequent token so far, the current token winning a tie (its own embedding adds to it)."""
    H = 64
    V = 64
    cfg = dict(model_type="llama", hidden_size=H, intermediate_size=64, num_hidden_layers=1,
               num_attention_heads=4, num_key_value_heads=4, rms_norm_eps=1e-6, rope_theta=10000.0,
               tie_word_embeddings=True, vocab_size=V, hidden_act="silu", eos_token_id=0)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    eye = np.eye(H, dtype=np.float32)
    zero = np.zeros((H, H), dtype=np.float32)
    W = {
        "model.embed_tokens.weight": eye,
        "model.layers.0.input_layernorm.weight": np.ones(H, np.float32),
        "model.layers.0.post_attention_layernorm.weight": np.ones(H, np.float32),
        "model.layers.0.self_attn.q_proj.weight": zero,
        "model.layers.0.self_attn.k_proj.weight": zero,
        "model.layers.0.self_attn.v_proj.weight": eye,
        "model.layers.0.self_attn.o_proj.weight": 100 * eye,
        "model.layers.0.mlp.gate_proj.weight": zero,
        "model.layers.0.mlp.up_proj.weight": zero,
        "model.layers.0.mlp.down_proj.weight": zero,
        "model.norm.weight": np.ones(H, np.float32),
    }
    write_safetensors(os.path.join(folder, "model.safetensors"),
                      [(k, "F32", v.shape, v.astype("<f4").tobytes()) for k, v in W.items()])


# Gemma 4 text decoder, written from the published architecture: scaled embeddings, per-layer
# inputs, sliding-window and global layers with their own head sizes and rotary settings (the
# global ones "proportional": part of each half turns, at the whole head's frequencies), norms on
# queries, keys and (without weight) values and around both blocks, GELU-tanh gated MLP, the last
# layers reusing the keys and values of the last earlier layer of their kind, a soft cap on logits.
GEMMA = dict(hidden_size=128, intermediate_size=128, num_hidden_layers=7, num_attention_heads=4,
             num_key_value_heads=2, head_dim=32, global_head_dim=64, rms_norm_eps=1e-6,
             sliding_window=8, num_kv_shared_layers=3, use_double_wide_mlp=True,
             hidden_size_per_layer_input=64, final_logit_softcapping=10.0, tie_word_embeddings=True,
             layer_types=["sliding_attention", "sliding_attention", "full_attention", "sliding_attention",
                          "sliding_attention", "full_attention", "sliding_attention"],
             rope_parameters={"full_attention": {"partial_rotary_factor": 0.25, "rope_theta": 1000000.0,
                                                 "rope_type": "proportional"},
                              "sliding_attention": {"rope_theta": 10000.0, "rope_type": "default"}})


def gemma_kv_source(cfg, l):
    first = cfg["num_hidden_layers"] - cfg["num_kv_shared_layers"]
    if l < first:
        return l
    kind = cfg["layer_types"][l]
    return max(i for i in range(first) if cfg["layer_types"][i] == kind)


def gemma_rope(x, positions, theta, factor):
    # x: [T, heads, hd]; pairs (i, i + hd/2); only the first int(factor * hd / 2) pairs turn.
    hd = x.shape[-1]
    half = hd // 2
    turning = int(factor * hd / 2)
    inv = np.zeros(half)
    inv[:turning] = theta ** (-np.arange(0, 2 * turning, 2, dtype=np.float64) / hd)
    angles = positions[:, None] * inv[None, :]
    cos = np.cos(angles)[:, None, :]
    sin = np.sin(angles)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, b * cos + a * sin], axis=-1)


def gelu_tanh(x):
    return 0.5 * x * (1 + np.tanh(np.sqrt(2 / np.pi) * (x + 0.044715 * x ** 3)))


def gemma_forward(cfg, W, tokens, root):
    H = cfg["hidden_size"]
    nh = cfg["num_attention_heads"]
    nkv = cfg["num_key_value_heads"]
    L = cfg["num_hidden_layers"]
    P = cfg["hidden_size_per_layer_input"]
    eps = cfg["rms_norm_eps"]
    T = len(tokens)
    pos = np.arange(T, dtype=np.float64)
    x = W[root + "embed_tokens.weight"][tokens] * np.sqrt(H)
    own = W[root + "embed_tokens_per_layer.weight"][tokens].reshape(T, L, P) * np.sqrt(P)
    proj = (x @ W[root + "per_layer_model_projection.weight"].T / np.sqrt(H)).reshape(T, L, P)
    proj = rmsnorm(proj, W[root + "per_layer_projection_norm.weight"], eps)
    per_layer = (proj + own) / np.sqrt(2)
    i_idx = np.arange(T)[:, None]
    j_idx = np.arange(T)[None, :]
    kv = {}
    for l in range(L):
        p = f"{root}layers.{l}."
        sliding = cfg["layer_types"][l] == "sliding_attention"
        hd = cfg["head_dim"] if sliding else cfg["global_head_dim"]
        rope = cfg["rope_parameters"]["sliding_attention" if sliding else "full_attention"]
        theta, factor = rope["rope_theta"], rope.get("partial_rotary_factor", 1.0)
        h = rmsnorm(x, W[p + "input_layernorm.weight"], eps)
        q = (h @ W[p + "self_attn.q_proj.weight"].T).reshape(T, nh, hd)
        q = gemma_rope(rmsnorm(q, W[p + "self_attn.q_norm.weight"], eps), pos, theta, factor)
        src = gemma_kv_source(cfg, l)
        if src == l:
            k = (h @ W[p + "self_attn.k_proj.weight"].T).reshape(T, nkv, hd)
            v = (h @ W[p + "self_attn.v_proj.weight"].T).reshape(T, nkv, hd)
            k = gemma_rope(rmsnorm(k, W[p + "self_attn.k_norm.weight"], eps), pos, theta, factor)
            v = rmsnorm(v, 1.0, eps)
            kv[l] = (k, v)
        k, v = kv[src]
        k = np.repeat(k, nh // nkv, axis=1)
        v = np.repeat(v, nh // nkv, axis=1)
        allowed = j_idx <= i_idx
        if sliding:
            allowed &= j_idx > i_idx - cfg["sliding_window"]
        scores = np.einsum("thd,shd->hts", q, k)
        scores = np.where(allowed[None], scores, -np.inf)
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        attn = np.einsum("hts,shd->thd", scores, v).reshape(T, nh * hd)
        x = x + rmsnorm(attn @ W[p + "self_attn.o_proj.weight"].T, W[p + "post_attention_layernorm.weight"], eps)
        h = rmsnorm(x, W[p + "pre_feedforward_layernorm.weight"], eps)
        m = (gelu_tanh(h @ W[p + "mlp.gate_proj.weight"].T) * (h @ W[p + "mlp.up_proj.weight"].T)) @ W[p + "mlp.down_proj.weight"].T
        x = x + rmsnorm(m, W[p + "post_feedforward_layernorm.weight"], eps)
        g = gelu_tanh(x @ W[p + "per_layer_input_gate.weight"].T) * per_layer[:, l, :]
        x = x + rmsnorm(g @ W[p + "per_layer_projection.weight"].T, W[p + "post_per_layer_input_norm.weight"], eps)
        x = x * W[p + "layer_scalar"][0]
    x = rmsnorm(x, W[root + "norm.weight"], eps)
    logits = x @ W[root + "embed_tokens.weight"].T
    cap = cfg["final_logit_softcapping"]
    return np.tanh(logits / cap) * cap


def gemma_weights(cfg, rng, root):
    H = cfg["hidden_size"]
    nh = cfg["num_attention_heads"]
    nkv = cfg["num_key_value_heads"]
    L = cfg["num_hidden_layers"]
    P = cfg["hidden_size_per_layer_input"]
    near_one = lambda n: 1 + 0.1 * rng.normal(size=n)
    W = {root + "embed_tokens.weight": rng.normal(0, 0.3, (VOCAB, H)),
         root + "embed_tokens_per_layer.weight": rng.normal(0, 0.3, (VOCAB, L * P)),
         root + "per_layer_model_projection.weight": rng.normal(0, 1, (L * P, H)),
         root + "per_layer_projection_norm.weight": near_one(P),
         root + "norm.weight": near_one(H)}
    for l in range(L):
        p = f"{root}layers.{l}."
        hd = cfg["head_dim"] if cfg["layer_types"][l] == "sliding_attention" else cfg["global_head_dim"]
        shared = gemma_kv_source(cfg, l) != l
        I = cfg["intermediate_size"] * (2 if shared and cfg["use_double_wide_mlp"] else 1)
        for name in ["input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                     "post_feedforward_layernorm", "post_per_layer_input_norm"]:
            W[p + name + ".weight"] = near_one(H)
        W[p + "self_attn.q_norm.weight"] = near_one(hd)
        W[p + "self_attn.q_proj.weight"] = rng.normal(0, 1 / np.sqrt(H), (nh * hd, H))
        if not shared:
            W[p + "self_attn.k_norm.weight"] = near_one(hd)
            W[p + "self_attn.k_proj.weight"] = rng.normal(0, 1 / np.sqrt(H), (nkv * hd, H))
            W[p + "self_attn.v_proj.weight"] = rng.normal(0, 1 / np.sqrt(H), (nkv * hd, H))
        W[p + "self_attn.o_proj.weight"] = rng.normal(0, 1 / np.sqrt(nh * hd), (H, nh * hd))
        W[p + "mlp.gate_proj.weight"] = rng.normal(0, 1 / np.sqrt(H), (I, H))
        W[p + "mlp.up_proj.weight"] = rng.normal(0, 1 / np.sqrt(H), (I, H))
        W[p + "mlp.down_proj.weight"] = rng.normal(0, 1 / np.sqrt(I), (H, I))
        W[p + "per_layer_input_gate.weight"] = rng.normal(0, 1 / np.sqrt(H), (P, H))
        W[p + "per_layer_projection.weight"] = rng.normal(0, 1 / np.sqrt(P), (H, P))
        W[p + "layer_scalar"] = np.array([0.7 + 0.6 * rng.random()])
    return {k: v.astype(np.float32).astype(np.float64) for k, v in W.items()}


def write_gemma(folder, W, quant, tokens):
    """The multimodal layout of the published checkpoints: text settings under "text_config",
    tensors under "language_model.", a vision tensor the decoder must leave alone. The per-layer
    projection stays bf16 as the converter leaves it."""
    os.makedirs(folder, exist_ok=True)
    text = dict(GEMMA, model_type="gemma4_text", vocab_size=VOCAB, vocab_size_per_layer_input=VOCAB,
                hidden_activation="gelu_pytorch_tanh", max_position_embeddings=4096)
    config = {"model_type": "gemma4", "text_config": text, "vision_config": {"hidden_size": 16},
              "bos_token_id": 2, "eos_token_id": [1, 6]}
    if quant:
        config["quantization"] = {"group_size": quant[1], "bits": quant[0]}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    tensors = [("vision_tower.patch.weight", "F32", (2, 2), np.zeros(4, "<f4").tobytes())]
    stored = {}
    for name, value in W.items():
        padded = quant and name.endswith("embed_tokens.weight")
        if padded:
            # A table padded past the vocabulary: the decoder must use the first rows only.
            value = np.concatenate([value, np.full((8, value.shape[1]), 5.0)])
        if quant and value.ndim == 2 and "per_layer_model_projection" not in name:
            # Converted from bf16 weights, the published files keep bf16 scales and biases.
            words, scale, bias, _ = quantize(value, quant[0], quant[1])
            base = name[: -len(".weight")]
            scale_bits, scale_back = to_bf16(scale.astype(np.float32))
            bias_bits, bias_back = to_bf16(bias.astype(np.float32))
            codes = unpack(words, quant[0], value.shape[1]).astype(np.float64)
            groups = value.shape[1] // quant[1]
            deq = (scale_back[..., None] * codes.reshape(value.shape[0], groups, quant[1])
                   + bias_back[..., None]).reshape(value.shape)
            tensors.append((name, "U32", words.shape, words.astype("<u4").tobytes()))
            tensors.append((base + ".scales", "BF16", scale.shape, scale_bits.astype("<u2").tobytes()))
            tensors.append((base + ".biases", "BF16", bias.shape, bias_bits.astype("<u2").tobytes()))
            stored[name] = deq[:VOCAB] if padded else deq
        elif quant:
            bits, back = to_bf16(value)
            tensors.append((name, "BF16", value.shape, bits.astype("<u2").tobytes()))
            stored[name] = back
        else:
            tensors.append((name, "F32", value.shape, value.astype("<f4").tobytes()))
            stored[name] = value
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    logits = gemma_forward(GEMMA, stored, np.array(tokens), "language_model.model.")
    with open(os.path.join(folder, "reference.json"), "w") as f:
        json.dump({"tokens": tokens}, f)
    logits.astype("<f8").tofile(os.path.join(folder, "reference.bin"))


def main():
    out = sys.argv[1]
    rng = np.random.default_rng(7)
    tokens = [int(t) for t in rng.integers(0, VOCAB, 70)]  # longer than one prefill batch of 64
    for family, cfg in FAMILIES.items():
        W = random_weights(cfg, rng)
        write_model(os.path.join(out, family + "-f32"), cfg, W, None, tokens, shards=2 if family == "llama" else 1)
        write_model(os.path.join(out, family + "-q4"), cfg, W, (4, 64 if family != "qwen3" else 32), tokens)
        write_model(os.path.join(out, family + "-q8"), cfg, W, (8, 64 if family != "qwen2" else 128), tokens)
    write_copy_model(os.path.join(out, "copy"))
    W = gemma_weights(GEMMA, rng, "language_model.model.")
    write_gemma(os.path.join(out, "gemma4-f32"), W, None, tokens)
    write_gemma(os.path.join(out, "gemma4-q4"), W, (4, 64), tokens)


if __name__ == "__main__":
    main()
