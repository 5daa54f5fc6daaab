#pragma once

// Writes tiny model folders (config.json, model.safetensors, tokenizer files) of each family for
// the runtime tests: random weights, or a constructed "known answer" model.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tiny {

enum class Family { smolLM, qwen25, qwen3 };

struct Tensor {
    std::vector<int64_t> shape;
    std::vector<float> values;
};

inline QByteArray readData(const QString &name)
{
    QFile file(QStringLiteral(QUORVEL_TEST_DATA_DIR "/llm/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing test data %s", qPrintable(name));
    return file.readAll();
}

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

inline void writeSafetensors(const QString &path, const std::map<std::string, Tensor> &tensors)
{
    QJsonObject header;
    qint64 offset = 0;
    for (const auto &[name, tensor] : tensors) {
        QJsonArray shape;
        for (int64_t d : tensor.shape)
            shape.append(qint64(d));
        const qint64 bytes = qint64(tensor.values.size() * sizeof(float));
        header.insert(QString::fromStdString(name),
                      QJsonObject{{QStringLiteral("dtype"), QStringLiteral("F32")},
                                  {QStringLiteral("shape"), shape},
                                  {QStringLiteral("data_offsets"), QJsonArray{offset, offset + bytes}}});
        offset += bytes;
    }
    QByteArray json = QJsonDocument(header).toJson(QJsonDocument::Compact);
    while (json.size() % 8)
        json.append(' ');
    QByteArray out;
    const quint64 length = quint64(json.size());
    out.append(reinterpret_cast<const char *>(&length), 8);
    out.append(json);
    for (const auto &[name, tensor] : tensors)
        out.append(reinterpret_cast<const char *>(tensor.values.data()),
                   qsizetype(tensor.values.size() * sizeof(float)));
    writeFile(path, out);
}

struct Shape {
    int hidden = 64;
    int intermediate = 128;
    int layers = 2;
    int heads = 4;
    int kvHeads = 2;
    int headDim = 16;
    int vocab = 400; ///< at least the tokenizer's size
    /// The head reuses the embedding (SmolLM and Qwen3 do; Qwen2.5 has its own head).
    std::optional<bool> tied;
};

/// The ids of the small tokenizer: special tokens 0-2, then the 256 bytes in order.
constexpr int32_t kEndOfText = 0;
constexpr int32_t kImEnd = 2;
inline int32_t byteToken(unsigned char byte)
{
    return 3 + byte;
}

inline QString chatTemplate(Family family)
{
    const QString chatml = QStringLiteral(
        "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
        "'<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}");
    switch (family) {
    case Family::smolLM:
        return chatml;
    case Family::qwen25:
        return QStringLiteral("{%- if messages[0]['role'] == 'system' %}{{- '<|im_start|>system\\n' + "
                              "messages[0]['content'] + '<|im_end|>\\n' }}{%- else %}{{- '<|im_start|>system\\nYou "
                              "are a tiny test model.<|im_end|>\\n' }}{%- endif %}") +
               chatml;
    case Family::qwen3:
        return chatml + QStringLiteral("{%- if enable_thinking is defined and enable_thinking is false %}"
                                       "{{- '<think>\\n\\n</think>\\n\\n' }}{%- endif %}");
    }
    return chatml;
}

/// Writes a model folder with random weights (seeded); `overrides` replaces named tensors.
inline void writeModel(const QString &folder, Family family, const Shape &s,
                       const std::map<std::string, Tensor> &overrides = {}, uint64_t seed = 1)
{
    QDir().mkpath(folder);
    const QDir dir(folder);
    const bool qwen3 = family == Family::qwen3;
    const bool bias = family == Family::qwen25;
    const bool tied = s.tied.value_or(family != Family::qwen25);
    const QString modelType = family == Family::smolLM   ? QStringLiteral("llama")
                              : family == Family::qwen25 ? QStringLiteral("qwen2")
                                                         : QStringLiteral("qwen3");
    QJsonObject config{{QStringLiteral("model_type"), modelType},
                       {QStringLiteral("hidden_size"), s.hidden},
                       {QStringLiteral("intermediate_size"), s.intermediate},
                       {QStringLiteral("num_hidden_layers"), s.layers},
                       {QStringLiteral("num_attention_heads"), s.heads},
                       {QStringLiteral("num_key_value_heads"), s.kvHeads},
                       {QStringLiteral("vocab_size"), s.vocab},
                       {QStringLiteral("max_position_embeddings"), 2048},
                       {QStringLiteral("rms_norm_eps"), 1e-6},
                       {QStringLiteral("rope_theta"), 10000.0},
                       {QStringLiteral("tie_word_embeddings"), tied},
                       {QStringLiteral("hidden_act"), QStringLiteral("silu")},
                       {QStringLiteral("eos_token_id"), kImEnd},
                       {QStringLiteral("torch_dtype"), QStringLiteral("float32")}};
    if (qwen3)
        config.insert(QStringLiteral("head_dim"), s.headDim);
    writeFile(dir.filePath(QStringLiteral("config.json")), QJsonDocument(config).toJson());

    std::mt19937_64 random(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::map<std::string, Tensor> tensors;
    auto add = [&](const std::string &name, std::vector<int64_t> shape, float scale, float offset = 0) {
        Tensor t{shape, {}};
        int64_t n = 1;
        for (int64_t d : shape)
            n *= d;
        t.values.resize(size_t(n));
        for (float &v : t.values)
            v = offset + scale * normal(random);
        tensors[name] = std::move(t);
    };
    const int headDim = qwen3 ? s.headDim : s.hidden / s.heads;
    const int q = s.heads * headDim;
    const int kv = s.kvHeads * headDim;
    add("model.embed_tokens.weight", {s.vocab, s.hidden}, 1.0f);
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        add(p + "input_layernorm.weight", {s.hidden}, 0.1f, 1.0f);
        add(p + "post_attention_layernorm.weight", {s.hidden}, 0.1f, 1.0f);
        add(p + "self_attn.q_proj.weight", {q, s.hidden}, 0.1f);
        add(p + "self_attn.k_proj.weight", {kv, s.hidden}, 0.1f);
        add(p + "self_attn.v_proj.weight", {kv, s.hidden}, 0.1f);
        add(p + "self_attn.o_proj.weight", {s.hidden, q}, 0.1f);
        if (bias) {
            add(p + "self_attn.q_proj.bias", {q}, 0.1f);
            add(p + "self_attn.k_proj.bias", {kv}, 0.1f);
            add(p + "self_attn.v_proj.bias", {kv}, 0.1f);
        }
        if (qwen3) {
            add(p + "self_attn.q_norm.weight", {headDim}, 0.1f, 1.0f);
            add(p + "self_attn.k_norm.weight", {headDim}, 0.1f, 1.0f);
        }
        add(p + "mlp.gate_proj.weight", {s.intermediate, s.hidden}, 0.1f);
        add(p + "mlp.up_proj.weight", {s.intermediate, s.hidden}, 0.1f);
        add(p + "mlp.down_proj.weight", {s.hidden, s.intermediate}, 0.1f);
    }
    add("model.norm.weight", {s.hidden}, 0.1f, 1.0f);
    if (!tied)
        add("lm_head.weight", {s.vocab, s.hidden}, 1.0f);
    for (const auto &[name, tensor] : overrides)
        tensors[name] = tensor;
    writeSafetensors(dir.filePath(QStringLiteral("model.safetensors")), tensors);

    writeFile(dir.filePath(QStringLiteral("tokenizer.json")), readData(QStringLiteral("smol-tokenizer.json")));
    QJsonObject tokenizerConfig =
        QJsonDocument::fromJson(readData(QStringLiteral("smol-tokenizer_config.json"))).object();
    tokenizerConfig.insert(QStringLiteral("chat_template"), chatTemplate(family));
    writeFile(dir.filePath(QStringLiteral("tokenizer_config.json")), QJsonDocument(tokenizerConfig).toJson());
}

/// A model whose every layer adds nothing, so that the logits depend on the last token alone:
/// after `chain[k]` it answers `chain[k + 1]`, and after the last one it ends its turn. The head is
/// untied (a tied head always scores the current token highest).
inline void writeKnownAnswerModel(const QString &folder, Family family, const Shape &s,
                                  const std::vector<int32_t> &chain)
{
    std::map<std::string, Tensor> zeroed;
    auto zeros = [](std::vector<int64_t> shape) {
        int64_t n = 1;
        for (int64_t d : shape)
            n *= d;
        return Tensor{shape, std::vector<float>(size_t(n), 0.0f)};
    };
    const bool qwen3 = family == Family::qwen3;
    const int headDim = qwen3 ? s.headDim : s.hidden / s.heads;
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        zeroed[p + "self_attn.o_proj.weight"] = zeros({s.hidden, s.heads * headDim});
        zeroed[p + "mlp.down_proj.weight"] = zeros({s.hidden, s.intermediate});
    }
    Tensor ones{{s.hidden}, std::vector<float>(size_t(s.hidden), 1.0f)};
    zeroed["model.norm.weight"] = ones;
    // Token chain[k] embeds as the unit vector e_k; the head scores chain[k + 1] on e_k.
    Tensor embedding = zeros({s.vocab, s.hidden});
    std::mt19937 random(3);
    std::uniform_real_distribution<float> small(-0.01f, 0.01f);
    for (float &v : embedding.values)
        v = small(random);
    Tensor head = zeros({s.vocab, s.hidden});
    for (size_t k = 0; k < chain.size(); ++k) {
        float *row = embedding.values.data() + size_t(chain[k]) * size_t(s.hidden);
        std::fill(row, row + s.hidden, 0.0f);
        row[k] = 1.0f;
        const int32_t next = k + 1 < chain.size() ? chain[k + 1] : kImEnd;
        head.values[size_t(next) * size_t(s.hidden) + k] = 4.0f;
    }
    zeroed["model.embed_tokens.weight"] = embedding;
    zeroed["lm_head.weight"] = head;
    Shape untied = s;
    untied.tied = false;
    writeModel(folder, family, untied, zeroed);
}

} // namespace tiny
