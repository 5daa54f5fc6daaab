// kbdblobs: builds the keyboard engine's blobs.
//
//   kbdblobs english --scowl DIR [--max-size N] --corpus FILE [--corpus FILE …] --out DIR
//       the shipped English resources from SCOWL size-class lists and public-domain text
//   kbdblobs dawg WORDLIST OUT
//       a word graph from a list of "word [rank]" lines (rank defaults to the line number)
#include "tools/kbdblobs/BlobWriters.h"
#include "tools/kbdblobs/EnglishResources.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int usage()
{
    std::cerr << "usage: kbdblobs english --scowl DIR [--max-size N] --corpus FILE... --out DIR\n"
                 "       kbdblobs dawg WORDLIST OUT\n";
    return 2;
}

int english(int argc, char **argv)
{
    quorvel::kbdblobs::EnglishInputs inputs;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (option == "--scowl")
            inputs.scowlDirectory = value;
        else if (option == "--max-size")
            inputs.maxSizeClass = std::stoi(value);
        else if (option == "--corpus")
            inputs.corpusFiles.push_back(value);
        else if (option == "--out")
            inputs.outputDirectory = value;
        else
            return usage();
    }
    if (inputs.scowlDirectory.empty() || inputs.outputDirectory.empty())
        return usage();
    const auto summary = quorvel::kbdblobs::buildEnglish(inputs);
    std::cout << "kbdblobs: " << summary.lexiconWords << " lexicon words, " << summary.graphWords
              << " in the word graph, " << summary.corpusTokens << " corpus tokens, " << summary.lmBigrams
              << " model bigrams, " << summary.bigramContexts << " bigram and " << summary.trigramContexts
              << " trigram contexts\n";
    return 0;
}

int dawg(int argc, char **argv)
{
    if (argc != 4)
        return usage();
    std::ifstream in(argv[2]);
    if (!in) {
        std::cerr << "kbdblobs: cannot read " << argv[2] << "\n";
        return 1;
    }
    std::vector<std::pair<std::string, std::uint32_t>> words;
    std::string line;
    std::uint32_t lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        std::istringstream fields(line);
        std::string word;
        std::uint32_t rank = lineNumber;
        if (!(fields >> word))
            continue;
        fields >> rank;
        words.emplace_back(word, rank);
    }
    const auto bytes = quorvel::kbdblobs::buildDawg(words);
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
        std::cerr << "kbdblobs: cannot write " << argv[3] << "\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    try {
        const std::string command = argv[1];
        if (command == "english")
            return english(argc, argv);
        if (command == "dawg")
            return dawg(argc, argv);
    } catch (const std::exception &error) {
        std::cerr << "kbdblobs: " << error.what() << "\n";
        return 1;
    }
    return usage();
}
