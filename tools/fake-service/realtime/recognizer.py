#!/usr/bin/python3
# Offline speech recogniser for the realtime stand-in: CMU PocketSphinx with its US English model.
#
# Standard input carries frames: one kind byte, a 4-byte big-endian length, the payload.
#   'A'  audio: 16-bit signed little-endian mono PCM at 24,000 Hz
#   'C'  commit: the utterance so far is finished
#   'X'  clear: drop the utterance so far
# Standard output gets {"ready": true} once the model is loaded, then one {"final": "..."} line per
# commit, in order. An utterance is decoded as a whole once it is committed, so each is heard on
# its own, and audio the client clears never reaches the decoder: a decoder that had learnt its
# normalisation from a second of a microphone's faint noise, cleared, lost the next utterance's
# words.
import json
import os
import struct
import sys
import warnings

with warnings.catch_warnings():
    warnings.simplefilter('ignore', DeprecationWarning)
    import audioop

from pocketsphinx.pocketsphinx import Decoder

MODEL = os.environ.get('KIVO_SPEECH_MODEL', '/usr/share/pocketsphinx/model/en-us')
INPUT_RATE = 24000
MODEL_RATE = 16000


def make_decoder():
    config = Decoder.default_config()
    config.set_string('-hmm', os.path.join(MODEL, 'en-us'))
    config.set_string('-lm', os.path.join(MODEL, 'en-us.lm.bin'))
    config.set_string('-dict', os.path.join(MODEL, 'cmudict-en-us.dict'))
    config.set_string('-logfn', '/dev/null')
    return Decoder(config)


def text_of(decoder):
    hypothesis = decoder.hyp()
    return hypothesis.hypstr.strip() if hypothesis is not None else ''


def emit(**line):
    sys.stdout.write(json.dumps(line) + '\n')
    sys.stdout.flush()


def read_exact(stream, count):
    data = b''
    while len(data) < count:
        chunk = stream.read(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    decoder = make_decoder()
    stream = sys.stdin.buffer
    utterance = []  # the audio since the last commit or clear, at the model's rate
    rate_state = None
    emit(ready=True)
    while True:
        header = read_exact(stream, 5)
        if header is None:
            return
        kind = header[:1]
        (length,) = struct.unpack('>I', header[1:])
        payload = read_exact(stream, length) if length else b''
        if payload is None:
            return
        if kind == b'A':
            samples, rate_state = audioop.ratecv(payload, 2, 1, INPUT_RATE, MODEL_RATE, rate_state)
            utterance.append(samples)
        elif kind == b'C':
            text = ''
            if utterance:
                decoder.start_utt()
                decoder.process_raw(b''.join(utterance), False, True)
                decoder.end_utt()
                text = text_of(decoder)
            utterance = []
            rate_state = None
            emit(final=text)
        elif kind == b'X':
            utterance = []
            rate_state = None


if __name__ == '__main__':
    main()
