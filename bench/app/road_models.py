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


HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "parakeet"))
sys.path.insert(0, os.path.join(TESTS, "inference"))
sys.path.insert(0, os.path.join(TESTS, "app", "e2e"))
import e2e_models  # noqa: E402
import make_models  # noqa: E402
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


def parakeet(outdir, text, seed=5):
    # Each word takes a frame of its own, so a take's sentence is not bounded by the symbols allowed
    # on one frame.
    e2e_models.parakeet(outdir, text, seed, word_frames=1, lazy_above=1 << 16, **PARAKEET_06B)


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
