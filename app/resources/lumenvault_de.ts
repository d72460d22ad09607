<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
    <context>
        <name>AppController</name>
        <message>
            <source>Exit</source>
            <translation>Beenden</translation>
        </message>
        <message>
            <source>%1 appears to be damaged. Please re-install.</source>
            <translation>%1 scheint beschädigt zu sein. Bitte installieren Sie es neu.</translation>
        </message>
        <message>
            <source>Only one copy of %1 can be open at once.</source>
            <translation>Es kann nur ein Exemplar von %1 gleichzeitig geöffnet sein.</translation>
        </message>
        <message>
            <source>%1 cannot read memory cards with your present rights.</source>
            <translation>%1 kann mit Ihren derzeitigen Rechten keine Speicherkarten lesen.</translation>
        </message>
        <message>
            <source>Reading a card needs the desktop&apos;s disk service (UDisks2), which asks for your password when a card is read, administrator (root) rights, or membership of the &quot;disk&quot; group. The disk service does not answer here. Card image files can still be scanned.

To read cards, install or start the udisks2 service (most desktops have it), or ask your administrator to add you to the &quot;disk&quot; group (sudo usermod -aG disk YOUR-NAME), then log out and in again.</source>
            <translation>Zum Lesen einer Karte ist der Datenträgerdienst des Desktops (UDisks2) nötig, der beim Lesen einer Karte nach Ihrem Passwort fragt, oder Administratorrechte (root) oder die Mitgliedschaft in der Gruppe „disk“. Der Datenträgerdienst antwortet hier nicht. Abbilddateien von Karten lassen sich weiterhin durchsuchen.

Um Karten zu lesen, installieren oder starten Sie den Dienst udisks2 (die meisten Desktops bringen ihn mit), oder bitten Sie Ihren Administrator, Sie in die Gruppe „disk“ aufzunehmen (sudo usermod -aG disk IHR-NAME), und melden Sie sich danach neu an.</translation>
        </message>
        <message>
            <source>%1 has failed to initialize. Please contact %2 for support.</source>
            <translation>%1 konnte nicht gestartet werden. Bitte wenden Sie sich an %2.</translation>
        </message>
        <message>
            <source>The sample card could not be prepared.</source>
            <translation>Die Beispielkarte konnte nicht vorbereitet werden.</translation>
        </message>
        <message>
            <source>The file %1 is missing.</source>
            <translation>Die Datei %1 fehlt.</translation>
        </message>
        <message>
            <source>The sample card is damaged.</source>
            <translation>Die Beispielkarte ist beschädigt.</translation>
        </message>
        <message>
            <source>The card image could not be opened.</source>
            <translation>Das Kartenabbild konnte nicht geöffnet werden.</translation>
        </message>
    </context>
    <context>
        <name>CloneDialog</name>
        <message>
            <source>Starting</source>
            <translation>Beginnt</translation>
        </message>
        <message>
            <source>Pass %1 of 5: copying</source>
            <translation>Durchgang %1 von 5: Kopieren</translation>
        </message>
        <message>
            <source>Pass 4 of 5: trimming the bad areas</source>
            <translation>Durchgang 4 von 5: Die Ränder der fehlerhaften Bereiche lesen</translation>
        </message>
        <message>
            <source>Pass 5 of 5: reading the bad areas sector by sector</source>
            <translation>Durchgang 5 von 5: Die fehlerhaften Bereiche Sektor für Sektor lesen</translation>
        </message>
        <message>
            <source>Save Card Image</source>
            <translation>Kartenabbild speichern</translation>
        </message>
        <message>
            <source>Saving &quot;%1&quot; into %2</source>
            <translation>„%1“ wird in %2 gespeichert</translation>
        </message>
        <message>
            <source>Stop</source>
            <translation>Stopp</translation>
        </message>
        <message>
            <source>1 area</source>
            <translation>1 Bereich</translation>
        </message>
        <message>
            <source>%1 areas</source>
            <translation>%1 Bereiche</translation>
        </message>
        <message>
            <source>%1 saved, %2 bad in %3</source>
            <translation>%1 gesichert, %2 fehlerhaft in %3</translation>
        </message>
        <message>
            <source>%1 per second</source>
            <translation>%1 pro Sekunde</translation>
        </message>
        <message>
            <source>about %1 left</source>
            <translation>noch etwa %1</translation>
        </message>
        <message>
            <source>The card reads slowly.</source>
            <translation>Die Karte liest sich langsam.</translation>
        </message>
        <message>
            <source>The card is saved: %1</source>
            <translation>Die Karte ist gesichert: %1</translation>
        </message>
        <message>
            <source>The card is saved, but parts of it could not be read: %1 Those parts are zeros in the image, and a scan of the image reports them as unreadable.</source>
            <translation>Die Karte ist gesichert, aber Teile davon konnten nicht gelesen werden: %1 Diese Teile sind im Abbild Nullen, und eine Suche im Abbild meldet sie als unlesbar.</translation>
        </message>
        <message>
            <source>Saving stopped: %1 Save into the same image again to go on.</source>
            <translation>Sichern angehalten: %1 Speichern Sie erneut in dasselbe Abbild, um fortzufahren.</translation>
        </message>
        <message>
            <source>The card could not be saved: %1</source>
            <translation>Die Karte konnte nicht gesichert werden: %1</translation>
        </message>
        <message>
            <source>error %1</source>
            <translation>Fehler %1</translation>
        </message>
        <message>
            <source>Scan the Image</source>
            <translation>Abbild durchsuchen</translation>
        </message>
        <message>
            <source>Close</source>
            <translation>Schließen</translation>
        </message>
        <message>
            <source>Stopping…</source>
            <translation>Wird angehalten…</translation>
        </message>
    </context>
    <context>
        <name>LargeViewDialog</name>
        <message>
            <source>Mark for recovery</source>
            <translation>Zum Wiederherstellen markieren</translation>
        </message>
        <message>
            <source>Previous</source>
            <translation>Zurück</translation>
        </message>
        <message>
            <source>Next</source>
            <translation>Weiter</translation>
        </message>
        <message>
            <source>Close</source>
            <translation>Schließen</translation>
        </message>
    </context>
    <context>
        <name>ListView</name>
        <message>
            <source>Filename: %1</source>
            <comment>list view</comment>
            <translation>Dateiname: %1</translation>
        </message>
        <message>
            <source>Size: %1</source>
            <comment>list view</comment>
            <translation>Größe: %1</translation>
        </message>
        <message>
            <source>Dimensions: %1 x %2</source>
            <comment>list view</comment>
            <translation>Abmessungen: %1 x %2</translation>
        </message>
        <message>
            <source>Dimensions: N/A</source>
            <comment>list view</comment>
            <translation>Abmessungen: k. A.</translation>
        </message>
        <message>
            <source>Date: %1</source>
            <comment>list view</comment>
            <translation>Datum: %1</translation>
        </message>
        <message>
            <source>Date: N/A</source>
            <comment>list view</comment>
            <translation>Datum: k. A.</translation>
        </message>
        <message>
            <source>On the card: %1</source>
            <comment>list view</comment>
            <translation>Auf der Karte: %1</translation>
        </message>
        <message>
            <source>Found by its content (no folder entry)</source>
            <comment>list view</comment>
            <translation>Am Inhalt erkannt (ohne Ordnereintrag)</translation>
        </message>
        <message>
            <source>Duration: %1</source>
            <comment>list view</comment>
            <translation>Dauer: %1</translation>
        </message>
        <message>
            <source>Duration: N/A</source>
            <comment>list view</comment>
            <translation>Dauer: k. A.</translation>
        </message>
        <message>
            <source>Deleted</source>
            <comment>badge</comment>
            <translation>Gelöscht</translation>
        </message>
        <message>
            <source>Cut short</source>
            <comment>badge</comment>
            <translation>Unvollständig</translation>
        </message>
        <message>
            <source>Joined</source>
            <comment>badge</comment>
            <translation>Zusammengesetzt</translation>
        </message>
        <message>
            <source>Damaged</source>
            <comment>badge</comment>
            <translation>Beschädigt</translation>
        </message>
        <message>
            <source>Deleted: the card&apos;s folder still names it, but it was deleted.</source>
            <comment>tooltip</comment>
            <translation>Gelöscht: Der Ordner der Karte nennt die Datei noch, sie wurde aber gelöscht.</translation>
        </message>
        <message>
            <source>Cut short: only its beginning was found; the rest is missing.</source>
            <comment>tooltip</comment>
            <translation>Unvollständig: Nur ihr Anfang wurde gefunden, der Rest fehlt.</translation>
        </message>
        <message>
            <source>Joined from pieces: it lay on the card in pieces, put together again.</source>
            <comment>tooltip</comment>
            <translation>Zusammengesetzt: Sie lag in Stücken auf der Karte und wurde wieder zusammengefügt.</translation>
        </message>
        <message>
            <source>Damaged: parts of it have since been overwritten by other files.</source>
            <comment>tooltip</comment>
            <translation>Beschädigt: Teile davon wurden inzwischen von anderen Dateien überschrieben.</translation>
        </message>
    </context>
    <context>
        <name>MainWindow</name>
        <message>
            <source>Select a memory card:</source>
            <translation>Wählen Sie eine Speicherkarte:</translation>
        </message>
        <message>
            <source>Format</source>
            <translation>Formatieren</translation>
        </message>
        <message>
            <source>Secure Format</source>
            <translation>Sicher formatieren</translation>
        </message>
        <message>
            <source>Select All</source>
            <translation>Alle auswählen</translation>
        </message>
        <message>
            <source>Deselect All</source>
            <translation>Keine auswählen</translation>
        </message>
        <message>
            <source>Scan</source>
            <translation>Durchsuchen</translation>
        </message>
        <message>
            <source>Test</source>
            <translation>Testen</translation>
        </message>
        <message>
            <source>Name</source>
            <translation>Name</translation>
        </message>
        <message>
            <source>Size</source>
            <translation>Größe</translation>
        </message>
        <message>
            <source>Test will check the card for physical block errors.</source>
            <translation>Testen prüft die Karte auf physische Blockfehler.</translation>
        </message>
        <message>
            <source>Zoom</source>
            <translation>Zoom</translation>
        </message>
        <message>
            <source>View as Thumbnails</source>
            <translation>Als Miniaturen anzeigen</translation>
        </message>
        <message>
            <source>View as List</source>
            <translation>Als Liste anzeigen</translation>
        </message>
        <message>
            <source>View</source>
            <translation>Ansicht</translation>
        </message>
        <message>
            <source>Format will delete all data from the card but it may still be recoverable</source>
            <translation>Formatieren löscht alle Daten der Karte, sie können aber noch wiederherstellbar sein</translation>
        </message>
        <message>
            <source>Secure Format will permanently delete data to ensure it cannot be recovered.</source>
            <translation>Sicher formatieren löscht die Daten endgültig, so dass sie nicht wiederhergestellt werden können.</translation>
        </message>
        <message>
            <source>Scanning%1</source>
            <translation>Durchsuchen%1</translation>
        </message>
        <message>
            <source>Cancel</source>
            <translation>Abbrechen</translation>
        </message>
        <message>
            <source>Select images to recover:</source>
            <translation>Wählen Sie die wiederherzustellenden Bilder:</translation>
        </message>
        <message>
            <source>Done</source>
            <translation>Fertig</translation>
        </message>
        <message>
            <source>Stop</source>
            <translation>Stopp</translation>
        </message>
        <message>
            <source>Recover</source>
            <translation>Wiederherstellen</translation>
        </message>
        <message>
            <source>Recovering%1</source>
            <translation>Wiederherstellen%1</translation>
        </message>
        <message>
            <source>Formatting%1</source>
            <translation>Formatieren%1</translation>
        </message>
        <message>
            <source>Testing%1</source>
            <translation>Testen%1</translation>
        </message>
        <message>
            <source>Loading cards%1</source>
            <translation>Karten werden geladen%1</translation>
        </message>
        <message numerus="yes">
            <source>%1 of %2 items marked (%3)</source>
            <translation>
                <numerusform>Markiert: %1 von %2 Dateien (%3)</numerusform>
                <numerusform>Markiert: %1 von %2 Dateien (%3)</numerusform>
            </translation>
        </message>
        <message>
            <source>0 of %1 items marked</source>
            <translation>Markiert: 0 von %1 Dateien</translation>
        </message>
        <message>
            <source>1 small picture</source>
            <translation>1 kleines Bild</translation>
        </message>
        <message>
            <source>%1 small pictures</source>
            <translation>%1 kleine Bilder</translation>
        </message>
        <message>
            <source> and </source>
            <translation> und </translation>
        </message>
        <message>
            <source>1 short recording</source>
            <translation>1 kurze Aufnahme</translation>
        </message>
        <message>
            <source>%1 short recordings</source>
            <translation>%1 kurze Aufnahmen</translation>
        </message>
        <message>
            <source>(%1 left out; &quot;Also find small pictures and short recordings&quot; in Preferences keeps them)</source>
            <translation>(%1 ausgelassen; „Auch kleine Bilder und kurze Aufnahmen finden“ in den Einstellungen behält sie)</translation>
        </message>
        <message>
            <source>No cards found.</source>
            <translation>Keine Karten gefunden.</translation>
        </message>
        <message>
            <source>Choose a file to scan.</source>
            <translation>Wählen Sie eine Datei zum Durchsuchen.</translation>
        </message>
        <message>
            <source>Choose the card to save first.</source>
            <translation>Wählen Sie zuerst die Karte, die gesichert werden soll.</translation>
        </message>
        <message>
            <source>Save Card Image</source>
            <translation>Kartenabbild speichern</translation>
        </message>
        <message>
            <source>No Preview Available</source>
            <translation>Keine Vorschau verfügbar</translation>
        </message>
        <message>
            <source>Loading Preview</source>
            <translation>Vorschau wird geladen</translation>
        </message>
        <message>
            <source>Recovering &quot;%1&quot;</source>
            <translation>„%1“ wird wiederhergestellt</translation>
        </message>
        <message numerus="yes">
            <source>%n recovered file(s) had unreadable parts.</source>
            <translation>
                <numerusform>%n wiederhergestellte Datei hatte unlesbare Teile.</numerusform>
                <numerusform>%n wiederhergestellte Dateien hatten unlesbare Teile.</numerusform>
            </translation>
        </message>
        <message>
            <source>The parts of the card that could not be read were filled with zeros; these files may show damage.</source>
            <translation>Die unlesbaren Teile der Karte wurden mit Nullen gefüllt; diese Dateien können Schäden zeigen.</translation>
        </message>
        <message>
            <source>%1 was unable to find any files.</source>
            <translation>%1 konnte keine Dateien finden.</translation>
        </message>
        <message>
            <source>%1 was unable to find any files (error %2).</source>
            <translation>%1 konnte keine Dateien finden (Fehler %2).</translation>
        </message>
        <message>
            <source>Parts of the card could not be read.</source>
            <translation>Teile der Karte konnten nicht gelesen werden.</translation>
        </message>
        <message>
            <source>A failing card may get worse with every reading. Save it into an image file now, and recover from the image?</source>
            <translation>Eine fehlerhafte Karte kann mit jedem Lesen schlechter werden. Jetzt in eine Abbilddatei sichern und aus dem Abbild wiederherstellen?</translation>
        </message>
        <message>
            <source>Save Card Image%1</source>
            <translation>Kartenabbild speichern%1</translation>
        </message>
        <message>
            <source>Not all files were recovered due to an error (%1).</source>
            <translation>Wegen eines Fehlers wurden nicht alle Dateien wiederhergestellt (%1).</translation>
        </message>
        <message>
            <source>Unable to unmount the card.</source>
            <translation>Die Karte konnte nicht ausgehängt werden.</translation>
        </message>
        <message>
            <source>The card is in use by another program. Close other programs and then try again.</source>
            <translation>Die Karte wird von einem anderen Programm benutzt. Schließen Sie andere Programme und versuchen Sie es erneut.</translation>
        </message>
        <message>
            <source>An error occurred while formatting (%1).</source>
            <translation>Beim Formatieren ist ein Fehler aufgetreten (%1).</translation>
        </message>
        <message>
            <source>An error occurred while testing (%1).</source>
            <translation>Beim Testen ist ein Fehler aufgetreten (%1).</translation>
        </message>
        <message>
            <source>No errors were detected with the card.</source>
            <translation>Auf der Karte wurden keine Fehler gefunden.</translation>
        </message>
        <message>
            <source>%1 bad blocks found.</source>
            <translation>%1 fehlerhafte Blöcke gefunden.</translation>
        </message>
        <message>
            <source>The card is damaged and should be discarded.</source>
            <translation>Die Karte ist beschädigt und sollte nicht mehr benutzt werden.</translation>
        </message>
        <message>
            <source>Select a destination folder for recovered files.</source>
            <translation>Wählen Sie einen Zielordner für die wiederhergestellten Dateien.</translation>
        </message>
        <message>
            <source>Recovered Files from %1</source>
            <translation>Wiederhergestellte Dateien von %1</translation>
        </message>
        <message>
            <source>Secure format &quot;%1&quot;?</source>
            <translation>„%1“ sicher formatieren?</translation>
        </message>
        <message>
            <source>This will permanently destroy all data on the card.</source>
            <comment>secure format info</comment>
            <translation>Dies vernichtet alle Daten auf der Karte endgültig.</translation>
        </message>
        <message>
            <source>Secure Format FAT32</source>
            <translation>Sicher formatieren (FAT32)</translation>
        </message>
        <message>
            <source>Secure Format exFAT</source>
            <translation>Sicher formatieren (exFAT)</translation>
        </message>
        <message>
            <source>Format &quot;%1&quot;?</source>
            <translation>„%1“ formatieren?</translation>
        </message>
        <message>
            <source>This will destroy all files on the card.</source>
            <comment>format info</comment>
            <translation>Dies löscht alle Dateien auf der Karte.</translation>
        </message>
        <message>
            <source>Format FAT32</source>
            <translation>Als FAT32 formatieren</translation>
        </message>
        <message>
            <source>Format exFAT</source>
            <translation>Als exFAT formatieren</translation>
        </message>
        <message>
            <source>Untitled</source>
            <comment>format volume label</comment>
            <translation>Unbenannt</translation>
        </message>
        <message>
            <source>Test &quot;%1&quot;?</source>
            <translation>„%1“ testen?</translation>
        </message>
        <message>
            <source>This may destroy data on the card, depending on the condition of the card.</source>
            <comment>test format info</comment>
            <translation>Je nach Zustand der Karte können dabei Daten verloren gehen.</translation>
        </message>
        <message>
            <source>File</source>
            <translation>Datei</translation>
        </message>
        <message>
            <source>Add Card File to Scan%1</source>
            <translation>Kartendatei zum Durchsuchen hinzufügen%1</translation>
        </message>
        <message>
            <source>Refresh Cards List</source>
            <translation>Kartenliste aktualisieren</translation>
        </message>
        <message>
            <source>Exit</source>
            <translation>Beenden</translation>
        </message>
        <message>
            <source>Edit</source>
            <translation>Bearbeiten</translation>
        </message>
        <message>
            <source>Preferences%1</source>
            <translation>Einstellungen%1</translation>
        </message>
        <message>
            <source>Help</source>
            <translation>Hilfe</translation>
        </message>
        <message>
            <source>%1 Help</source>
            <translation>%1-Hilfe</translation>
        </message>
        <message>
            <source>Check for Updates%1</source>
            <translation>Nach Aktualisierungen suchen%1</translation>
        </message>
        <message>
            <source>Acknowledgements%1</source>
            <translation>Danksagungen%1</translation>
        </message>
        <message>
            <source>About %1</source>
            <translation>Über %1</translation>
        </message>
        <message>
            <source>Debug</source>
            <translation>Fehlersuche</translation>
        </message>
        <message>
            <source>View as Tree</source>
            <translation>Als Baum anzeigen</translation>
        </message>
        <message>
            <source>Small Thumbnails</source>
            <translation>Kleine Miniaturen</translation>
        </message>
        <message>
            <source>Medium Thumbnails</source>
            <translation>Mittlere Miniaturen</translation>
        </message>
        <message>
            <source>Large Thumbnails</source>
            <translation>Große Miniaturen</translation>
        </message>
        <message>
            <source>%1 is still working.</source>
            <translation>%1 arbeitet noch.</translation>
        </message>
        <message>
            <source>Wait until the current operation ends, or cancel it, and then close the window.</source>
            <translation>Warten Sie, bis der laufende Vorgang endet, oder brechen Sie ihn ab, und schließen Sie dann das Fenster.</translation>
        </message>
        <message>
            <source>Acknowledgements</source>
            <translation>Danksagungen</translation>
        </message>
        <message>
            <source>%1 is updated through your system&apos;s software updates.</source>
            <translation>%1 wird über die Softwareaktualisierung Ihres Systems aktualisiert.</translation>
        </message>
        <message>
            <source>%1 %2</source>
            <translation>%1 %2</translation>
        </message>
        <message>
            <source>Brings back lost photos, movies and sound recordings from camera memory cards.</source>
            <translation>Holt verlorene Fotos, Filme und Tonaufnahmen von Kamera-Speicherkarten zurück.</translation>
        </message>
        <message>
            <source>Movie cannot be decoded</source>
            <translation>Film kann nicht dekodiert werden</translation>
        </message>
        <message>
            <source>Movie</source>
            <translation>Film</translation>
        </message>
        <message>
            <source>Sound Recording</source>
            <translation>Tonaufnahme</translation>
        </message>
    </context>
    <context>
        <name>PrefsDialog</name>
        <message>
            <source>Preferences</source>
            <translation>Einstellungen</translation>
        </message>
        <message>
            <source>Generate thumbnail images</source>
            <translation>Miniaturbilder erzeugen</translation>
        </message>
        <message>
            <source>Also find small pictures and short recordings</source>
            <translation>Auch kleine Bilder und kurze Aufnahmen finden</translation>
        </message>
    </context>
    <context>
        <name>QObject</name>
        <message>
            <source>Local Drive</source>
            <translation>Lokales Laufwerk</translation>
        </message>
    </context>
    <context>
        <name>ResultGroups</name>
        <message>
            <source>Photos</source>
            <translation>Fotos</translation>
        </message>
        <message>
            <source>Movies</source>
            <translation>Filme</translation>
        </message>
        <message>
            <source>Sound</source>
            <translation>Ton</translation>
        </message>
        <message>
            <source>Other kinds</source>
            <translation>Andere Arten</translation>
        </message>
        <message>
            <source>(top folder)</source>
            <translation>(oberster Ordner)</translation>
        </message>
        <message>
            <source>Other files found: %1</source>
            <translation>Weitere gefundene Dateien: %1</translation>
        </message>
    </context>
    <context>
        <name>ResultsFilterBar</name>
        <message>
            <source>Show:</source>
            <translation>Anzeigen:</translation>
        </message>
        <message>
            <source>All files</source>
            <translation>Alle Dateien</translation>
        </message>
        <message>
            <source>Photos</source>
            <translation>Fotos</translation>
        </message>
        <message>
            <source>Movies</source>
            <translation>Filme</translation>
        </message>
        <message>
            <source>Sound</source>
            <translation>Ton</translation>
        </message>
        <message>
            <source>Show damaged files</source>
            <translation>Beschädigte Dateien anzeigen</translation>
        </message>
        <message>
            <source>Files cut short or partly overwritten, which will not come back whole</source>
            <translation>Unvollständige oder teilweise überschriebene Dateien, die nicht ganz zurückkommen</translation>
        </message>
        <message>
            <source>1 item</source>
            <translation>1 Datei</translation>
        </message>
        <message>
            <source>%1 items</source>
            <translation>%1 Dateien</translation>
        </message>
        <message>
            <source>%1 of %2 items</source>
            <translation>%1 von %2 Dateien</translation>
        </message>
    </context>
</TS>
