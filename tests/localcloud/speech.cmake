# Offline recognition and the transcription service, in-process. The speech they hear is made at
# build time: espeak-ng's en-us+m1 voice at 140 words a minute (the voice the language model
# recognises best), as 16 kHz mono 16-bit little-endian samples with silence around it (sox
# dithers the silence too; -R makes that the same on every build). Each <name>.raw has its spoken
# words beside it in <name>.txt; dictation.raw is the end-to-end tests' sentence with their second
# of silence in front, dictation-3.raw the same after three seconds. wake.raw says the wake word, pauses, then the words of wake.txt.
set(_speech_dir ${CMAKE_CURRENT_BINARY_DIR}/speech)
set(_speech_voice -v en-us+m1 -s 140)
set(_speech_raw -t raw -r 16000 -c 1 -b 16 -e signed-integer)
file(MAKE_DIRECTORY ${_speech_dir})
set(_speech_files)
foreach(_pair
    "one|testing one two three|0.3|1.0"
    "meeting|i would like to schedule a meeting for next week|0.3|1.0"
    "report|please send the report to my manager tomorrow morning|0.3|1.0"
    "dictation|please send the report to my manager tomorrow morning|1.0|1.5"
    "dictation-3|please send the report to my manager tomorrow morning|3.0|1.5")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _text)
  list(GET _pair 2 _before)
  list(GET _pair 3 _after)
  file(WRITE ${_speech_dir}/${_name}.txt "${_text}")
  add_custom_command(
    OUTPUT ${_speech_dir}/${_name}.raw
    COMMAND espeak-ng ${_speech_voice} -w ${_speech_dir}/${_name}.wav "${_text}"
    COMMAND sox -R ${_speech_dir}/${_name}.wav ${_speech_raw} ${_speech_dir}/${_name}.raw
            pad ${_before} ${_after}
    VERBATIM)
  list(APPEND _speech_files ${_speech_dir}/${_name}.raw)
endforeach()
set(_speech_wake_text "please open the window")
file(WRITE ${_speech_dir}/wake.txt "${_speech_wake_text}")
add_custom_command(
  OUTPUT ${_speech_dir}/wake-word.wav ${_speech_dir}/wake-sentence.wav
  COMMAND espeak-ng ${_speech_voice} -w ${_speech_dir}/wake-word.wav "zelo"
  COMMAND espeak-ng ${_speech_voice} -w ${_speech_dir}/wake-sentence.wav "${_speech_wake_text}"
  VERBATIM)
# wake.raw has 0.3 s of silence before the wake word; wake-<s>.raw has <s> seconds.
foreach(_lead 0.3 1.5 3 6)
  set(_name wake-${_lead})
  if(_lead STREQUAL "0.3")
    set(_name wake)
  endif()
  add_custom_command(
    OUTPUT ${_speech_dir}/${_name}.raw
    COMMAND sox -R ${_speech_dir}/wake-word.wav ${_speech_dir}/${_name}-padded.wav pad ${_lead} 1.2
    COMMAND sox -R ${_speech_dir}/${_name}-padded.wav ${_speech_dir}/wake-sentence.wav ${_speech_raw}
            ${_speech_dir}/${_name}.raw pad 0 1.0
    DEPENDS ${_speech_dir}/wake-word.wav ${_speech_dir}/wake-sentence.wav
    VERBATIM)
  list(APPEND _speech_files ${_speech_dir}/${_name}.raw)
endforeach()
add_custom_target(velmora_localcloud_speech DEPENDS ${_speech_files})

velmora_test(test_recognizer SOURCES test_recognizer.cpp
  LIBS velmora_localcloud LABELS localcloud speech)
target_compile_definitions(test_recognizer PRIVATE VELMORA_SPEECH_DIR="${_speech_dir}")
add_dependencies(test_recognizer velmora_localcloud_speech)

# The service against the application's own transcription client, over TLS with the test PKI
# that tests/integration makes at build time.
set(_speech_pki ${PROJECT_BINARY_DIR}/tests/integration/pki)
velmora_test(test_transcription_server SOURCES test_transcription_server.cpp
  LIBS velmora_localcloud velmora_pipeline PkgConfig::HTTPLIB LABELS localcloud speech
  TIMEOUT 240 ENV "VELMORA_TEST_PKI_DIR=${_speech_pki}")
target_compile_definitions(test_transcription_server PRIVATE VELMORA_SPEECH_DIR="${_speech_dir}")
add_dependencies(test_transcription_server velmora_localcloud_speech velmora_test_pki)
