#!/usr/bin/env python3
"""Small random-weight speech model folders for the application end-to-end tests, made with the
tests' own fixture writers.

  e2e_models.py parakeet OUTDIR "some words"
      A Parakeet TDT folder (config.json, model.safetensors, vocab.txt) whose decoding yields exactly
      the given words whatever the audio: the joint network ignores the encoder, so greedy decoding
      follows the predictor alone, and the joint's output layer is solved so that the predictor's
      states spell the words (one vocabulary piece per word, each staying on the first frame) and
      then answer blank for ever. Random weights everywhere else.

  e2e_models.py record FOLDER RECORD REPO COMMIT
      The download record (.quorvel-pin.json) of a Parakeet folder's files at COMMIT, as Quorvel
      writes it for a default-branch pin: each file's size, and its SHA-256 (weights) or git blob id.
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "parakeet"))
import make_parakeet as mp  # noqa: E402

MARGIN = 12.0


def relu(x):
    return np.maximum(x, 0)


def fp16(x):
    return x.astype(np.float16).astype(np.float64)


def parakeet(outdir, text, seed=5, word_frames=0, lazy_above=None, **sizes):
    """word_frames: the frames each word's piece moves on (0: every word on the first frame, fewer
    words than the symbols allowed on a frame; 1: a frame each). lazy_above and sizes go to
    make_parakeet.make_model (a real-size model is written one tensor at a time)."""
    words = text.split()
    durations = [0, 1, 2, 3, 4]
    W, cfg = mp.make_model(outdir, durations, seed, lazy_above=lazy_above, **sizes)
    vocab = cfg["decoder"]["vocab_size"]
    limit = vocab if word_frames else min(cfg["decoding"]["greedy"]["max_symbols"], vocab)
    if not words or len(words) >= limit:
        raise SystemExit("between 1 and %d words" % (limit - 1))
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

    outputs = vocab + 1 + len(durations)
    Y = np.full((outputs, H.shape[1]), -MARGIN)
    for step in range(H.shape[1]):
        if step < len(words):
            Y[step + 1, step] = MARGIN  # the word's piece
            Y[vocab + 1 + durations.index(word_frames), step] = MARGIN  # stay on the frame, or the next
        else:
            Y[vocab, step] = MARGIN  # blank
            Y[vocab + 1 + durations.index(4), step] = MARGIN  # and move on
    W["joint.joint_net.2.weight"] = fp16(Y @ np.linalg.pinv(H))
    W["joint.joint_net.2.bias"] = np.zeros(outputs)

    # What the stored (half-precision) weights decode to, checked before the folder is used.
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


def record(folder, path, repo, commit):
    import hashlib
    import json
    files = []
    for name in ("config.json", "model.safetensors", "vocab.txt"):
        with open(os.path.join(folder, name), "rb") as fh:
            data = fh.read()
        entry = {"path": name, "size": len(data)}
        if name.endswith(".safetensors"):
            entry["sha256"] = hashlib.sha256(data).hexdigest()
        else:
            entry["gitBlobId"] = hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()
        files.append(entry)
    with open(path, "w") as fh:
        json.dump({"repo": repo, "pin": "0" * 40, "commit": commit, "files": files}, fh)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "parakeet":
        parakeet(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 6 and sys.argv[1] == "record":
        record(*sys.argv[2:6])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
