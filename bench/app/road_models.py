#!/usr/bin/env python3
"""Real-size random-weight model folders for the release → text benchmark, written one tensor at a
time with the tests' fixture writers (a float32 tensor at most is ever in memory).

  road_models.py parakeet OUTDIR "some words"
      Parakeet TDT 0.6B v3 shapes (128 mels, 24 conformer layers of width 1024, 8 heads, 256
      subsampling channels, feed-forward 4096, kernel 9, 8192 pieces, predictor and joint 640,
      durations 0-4) in fp16, about 1.2 GB. Its joint ignores the encoder and is solved so that
      greedy decoding spells the words, one piece a frame, then answers blank for ever.
  road_models.py qwen OUTDIR
      Qwen2.5-0.5B-Instruct shapes, MLX 4-bit in groups of 64, random codes, with the Qwen
      byte-level tokenizer and a Qwen2.5 chat template.
"""
import gzip
import json
import os
import shutil
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "parakeet"))
sys.path.insert(0, os.path.join(TESTS, "inference"))
import make_models  # noqa: E402
import make_parakeet as mp  # noqa: E402

MARGIN = 12.0
PARAKEET_06B = dict(mels=128, d=1024, heads=8, layers=24, channels=256, kernel=9, vocab=8192, hidden=640)

QWEN25_05B = dict(architectures=["Qwen2ForCausalLM"], model_type="qwen2", hidden_size=896, intermediate_size=4864,
                  num_hidden_layers=24, num_attention_heads=14, num_key_value_heads=2, vocab_size=151936,
                  max_position_embeddings=32768, rms_norm_eps=1e-6, rope_theta=1000000.0, tie_word_embeddings=True,
                  hidden_act="silu", bos_token_id=151643, eos_token_id=151645, sliding_window=32768,
                  use_sliding_window=False, max_window_layers=21, torch_dtype="bfloat16")
QWEN25_TEMPLATE = (
    "{%- if messages[0]['role'] == 'system' %}{{- '<|im_start|>system\\n' + messages[0]['content'] + "
    "'<|im_end|>\\n' }}{%- else %}{{- '<|im_start|>system\\nYou are Qwen, created by Alibaba Cloud. You are a "
    "helpful assistant.<|im_end|>\\n' }}{%- endif %}"
    "{%- for message in messages %}{%- if not (message.role == 'system' and loop.first) %}"
    "{{- '<|im_start|>' + message.role + '\\n' + message.content + '<|im_end|>' + '\\n' }}{%- endif %}"
    "{%- endfor %}{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}{%- endif %}")


def relu(x):
    return np.maximum(x, 0)


def parakeet(outdir, text, seed=5):
    words = text.split()
    durations = [0, 1, 2, 3, 4]
    W, cfg = mp.make_model(outdir, durations, seed, lazy_above=1 << 16, **PARAKEET_06B)
    vocab = cfg["decoder"]["vocab_size"]
    if not words or len(words) >= vocab:
        raise SystemExit("between 1 and %d words" % (vocab - 1))
    # The predictor and the joint are drawn now: the solve needs them.
    for name in list(W):
        if name.startswith(("decoder.", "joint.")) and isinstance(W[name], mp.Lazy):
            W[name] = W[name]().astype(np.float64)
    hidden = W["joint.enc.weight"].shape[0]
    W["joint.enc.weight"] = np.zeros(W["joint.enc.weight"].shape)
    W["joint.enc.bias"] = np.zeros(hidden)

    # The joint's hidden activations along the one path decoding takes: before each word, after the last.
    pred = mp.Predictor(W, cfg)
    out, state = pred.step(None, pred.initial())
    states = []
    for token in range(1, len(words) + 1):
        states.append(relu(out @ W["joint.pred.weight"].T + W["joint.pred.bias"]))
        out, state = pred.step(token, state)
    states.append(relu(out @ W["joint.pred.weight"].T + W["joint.pred.bias"]))
    H = np.stack(states, axis=1)  # hidden x steps

    # Each word takes a frame of its own (duration 1), so a take's sentence is not bounded by the
    # symbols allowed on one frame; then blank, four frames at a time.
    outputs = vocab + 1 + len(durations)
    Y = np.full((outputs, H.shape[1]), -MARGIN)
    for step in range(H.shape[1]):
        if step < len(words):
            Y[step + 1, step] = MARGIN
            Y[vocab + 1 + durations.index(1), step] = MARGIN
        else:
            Y[vocab, step] = MARGIN
            Y[vocab + 1 + durations.index(4), step] = MARGIN
    W["joint.joint_net.2.weight"] = (Y @ np.linalg.pinv(H)).astype(np.float16).astype(np.float64)
    W["joint.joint_net.2.bias"] = np.zeros(outputs)

    logits = W["joint.joint_net.2.weight"] @ H
    for step in range(H.shape[1]):
        want = step + 1 if step < len(words) else vocab
        top = np.sort(logits[: vocab + 1, step])
        if int(np.argmax(logits[: vocab + 1, step])) != want or top[-1] - top[-2] < MARGIN:
            raise SystemExit("the solved joint does not separate step %d" % step)

    mp.write_safetensors(os.path.join(outdir, "model.safetensors"), sorted(W.items()))
    pieces = ["<unk>"] + [mp.SPACE + word for word in words]
    pieces += ["zq%d" % i for i in range(len(pieces), vocab)]
    with open(os.path.join(outdir, "vocab.txt"), "w", encoding="utf-8") as fh:
        for i, piece in enumerate(pieces):
            fh.write("%s\t%s\n" % (piece, -float(i)))


def qwen(outdir, seed=3):
    make_models.write_random_quantized(outdir, QWEN25_05B, 4, 64, seed)
    with open(os.path.join(outdir, "generation_config.json"), "w") as fh:
        json.dump({"bos_token_id": 151643, "eos_token_id": [151645, 151643], "do_sample": True,
                   "temperature": 0.7, "top_p": 0.8, "top_k": 20, "repetition_penalty": 1.05}, fh, indent=1)
    data = os.path.join(TESTS, "data", "llm")
    with gzip.open(os.path.join(data, "qwen3-tokenizer.json.gz"), "rb") as src, \
            open(os.path.join(outdir, "tokenizer.json"), "wb") as dst:
        shutil.copyfileobj(src, dst)
    with open(os.path.join(data, "qwen3-tokenizer_config.json")) as fh:
        tokenizer_config = json.load(fh)
    tokenizer_config["chat_template"] = QWEN25_TEMPLATE
    with open(os.path.join(outdir, "tokenizer_config.json"), "w") as fh:
        json.dump(tokenizer_config, fh, indent=1)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "parakeet":
        parakeet(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "qwen":
        qwen(sys.argv[2])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
